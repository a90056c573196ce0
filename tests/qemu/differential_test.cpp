// The same register sequences on our 16550 model and on QEMU's: every read
// must agree, except where QEMU's model is known to leave the part (OUT2
// gating, modem-status deltas in loopback, MCR and MSR at reset with its
// socket backend), which no step here looks at.
#include <functional>
#include <string>
#include <vector>

#include "machine/qemu/qemu_uart.h"
#include "machine/uart16550/registers.h"
#include "machine/uart16550/uart16550_model.h"
#include "tests/qemu/qemu_fixture.h"

namespace qemutest {
namespace {

using machine::BusDevice;
using machine::qemu::QemuUart;
using machine::uart16550::TimeMode;
using machine::uart16550::Uart16550Model;
namespace Reg = machine::uart16550::Reg;

// One bus access of a script. The helpers below fill it by position, so the order of the fields
// matters: a write leaves the mask at its default, which nothing reads, and a read's value is
// likewise ignored.
struct Step {
  enum Kind { kWrite, kRead, kAwait } kind;
  unsigned reg;
  std::uint8_t value;  // written, or for kAwait the value awaited under mask
  // For a read, the bits that enter the comparison: with 0xF0, an MSR of 0xB3 is recorded as 0xB0,
  // so the delta bits cannot cause a mismatch. An awaited value must lie within its mask, or no
  // read can equal it.
  std::uint8_t mask = 0xFF;
};
Step W(unsigned reg, std::uint8_t value) { return {Step::kWrite, reg, value}; }
Step R(unsigned reg, std::uint8_t mask = 0xFF) { return {Step::kRead, reg, 0, mask}; }
// Waits (bounded) until reg & mask == value, for what takes a character time.
Step Await(unsigned reg, std::uint8_t mask, std::uint8_t value) { return {Step::kAwait, reg, value, mask}; }

// The name also becomes the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct Script {
  const char* name;
  std::vector<Step> steps;
};
// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the struct's bytes.
void PrintTo(const Script& script, std::ostream* os) { *os << script.name; }

// 115200 baud, 8N1, then the script's own steps.
const std::vector<Step> kSetUp = {W(Reg::kLcr, 0x83), W(Reg::kDll, 1), W(Reg::kDlm, 0), W(Reg::kLcr, 0x03)};

// Plays a script on either device through the bus interface and returns one line of text for each
// read and each await, in order; writes leave no line.
std::vector<std::string> RunScript(BusDevice& uart, const Script& script) {
  std::vector<std::string> reads;
  // A copy, so that kSetUp stays as it is for the next run. A script may override the setup:
  // divisor 0x0180 is 384, and 115200 / 384 gives 300 baud.
  std::vector<Step> steps = kSetUp;
  steps.insert(steps.end(), script.steps.begin(), script.steps.end());
  for (const Step& step : steps) {
    if (step.kind == Step::kWrite) {
      uart.Write(step.reg, step.value);
    } else if (step.kind == Step::kRead) {
      char text[32];
      std::snprintf(text, sizeof text, "reg %u: 0x%02X", step.reg, uart.Read(step.reg) & step.mask);
      reads.push_back(text);
    } else {
      // Each poll is a real read with its side effects, and the number of polls differs between
      // devices, so only the outcome is recorded. The overrun scripts await IIR for this reason:
      // polling LSR would clear the overrun bit before the read meant to see it.
      const bool reached = Eventually([&] { return (uart.Read(step.reg) & step.mask) == step.value; }, 10000);
      // A wait that runs out doesn't stop the script; EveryReadAgrees looks for the "NOT" in this
      // line.
      reads.push_back(std::string("await reg ") + std::to_string(step.reg) + (reached ? " reached" : " NOT reached"));
    }
  }
  return reads;
}

class SameAsQemu : public ::testing::TestWithParam<Script> {};

TEST_P(SameAsQemu, EveryReadAgrees) {
  const std::unique_ptr<QemuUart> qemu = StartQemu();
  ASSERT_NE(qemu, nullptr);
  Uart16550Model::Options options;
  // Characters must take time here: at 115200 baud a 10-bit character lasts about 87 µs, and the
  // receive timeout awaited by LoopbackFifoBelowTriggerTimesOut counts in such times.
  options.timeMode = TimeMode::kPaced;
  Uart16550Model model(options);
  const std::vector<std::string> ours = RunScript(model, GetParam());
  const std::vector<std::string> theirs = RunScript(*qemu, GetParam());
  EXPECT_EQ(ours, theirs) << "left: our model, right: QEMU's";
  // Two devices that both miss an await produce equal lines, which the comparison above accepts.
  // Checking our lines is enough, as QEMU's must equal them.
  for (const std::string& read : ours) EXPECT_EQ(read.find("NOT"), std::string::npos) << read;
}

// Each script starts on a fresh device, and those that receive set MCR bit 0x10 first, since
// nothing is plugged in to send. While LCR bit 0x80 is set, the divisor latch hides the data
// register and IER: DivisorLatchReadsBack clears it with 0x1B, so its last read shows IER and not
// the 0x12 written to DLM.
const Script kScripts[] = {
    {"ResetReadsAfterLineSetup", {R(Reg::kIer), R(Reg::kIirFcr), R(Reg::kLcr), R(Reg::kLsr), R(Reg::kScr)}},
    {"DivisorLatchReadsBack",
     {W(Reg::kLcr, 0x9B), W(Reg::kDll, 0x34), W(Reg::kDlm, 0x12), R(Reg::kDll), R(Reg::kDlm), R(Reg::kLcr),
      W(Reg::kLcr, 0x1B), R(Reg::kLcr), R(Reg::kIer)}},
    {"IerKeepsFourBits", {W(Reg::kIer, 0xF0), R(Reg::kIer), W(Reg::kIer, 0x0D), R(Reg::kIer), W(Reg::kIer, 0), R(Reg::kIer)}},
    {"FifoEnableShowsInIir",
     {W(Reg::kIirFcr, 0x07), R(Reg::kIirFcr), W(Reg::kIirFcr, 0xC1), R(Reg::kIirFcr), W(Reg::kIirFcr, 0),
      R(Reg::kIirFcr)}},
    {"ThrEmptyRaisedByIerAndClearedByIir",
     {W(Reg::kIer, 0x02), R(Reg::kIirFcr), R(Reg::kIirFcr), W(Reg::kIer, 0x02), R(Reg::kIirFcr), W(Reg::kIer, 0),
      W(Reg::kIer, 0x02), R(Reg::kIirFcr), W(Reg::kIer, 0)}},
    {"McrKeepsFiveBits", {W(Reg::kMcr, 0xFF), R(Reg::kMcr), W(Reg::kMcr, 0x03), R(Reg::kMcr)}},
    {"LoopbackCarriesACharacter",
     {W(Reg::kMcr, 0x10), W(Reg::kRbrThr, 0x41), Await(Reg::kLsr, 0x01, 0x01), R(Reg::kRbrThr),
      Await(Reg::kLsr, 0x61, 0x60), R(Reg::kLsr)}},
    {"LoopbackModemLinesInMsr",
     {W(Reg::kMcr, 0x10 | 0x0F), R(Reg::kMsr, 0xF0), W(Reg::kMcr, 0x10 | 0x01), R(Reg::kMsr, 0xF0),
      W(Reg::kMcr, 0x10 | 0x02), R(Reg::kMsr, 0xF0), W(Reg::kMcr, 0x10 | 0x04), R(Reg::kMsr, 0xF0),
      W(Reg::kMcr, 0x10 | 0x08), R(Reg::kMsr, 0xF0)}},
    {"LoopbackFifoBelowTriggerTimesOut",
     {W(Reg::kMcr, 0x10), W(Reg::kIirFcr, 0x47), W(Reg::kIer, 0x01), W(Reg::kRbrThr, 1), W(Reg::kRbrThr, 2),
      Await(Reg::kIirFcr, 0x0F, 0x0C), R(Reg::kLsr), R(Reg::kRbrThr), R(Reg::kRbrThr), R(Reg::kIirFcr),
      R(Reg::kLsr)}},
    // At 300 baud, so that IIR is read long before four character times of
    // silence: past them QEMU names the timeout where ours names the data.
    {"LoopbackFifoAtTriggerReportsData",
     {W(Reg::kLcr, 0x83), W(Reg::kDll, 0x80), W(Reg::kDlm, 0x01), W(Reg::kLcr, 0x03), W(Reg::kMcr, 0x10), W(Reg::kIirFcr, 0x47), W(Reg::kIer, 0x01), W(Reg::kRbrThr, 1), W(Reg::kRbrThr, 2),
      W(Reg::kRbrThr, 3), W(Reg::kRbrThr, 4), Await(Reg::kLsr, 0x41, 0x41), R(Reg::kIirFcr), R(Reg::kRbrThr),
      R(Reg::kIirFcr, 0x0F)}},
    {"LoopbackFifoOverrunKeepsTheFifo",
     {W(Reg::kMcr, 0x10), W(Reg::kIirFcr, 0x07), W(Reg::kIer, 0x04), W(Reg::kRbrThr, 0), W(Reg::kRbrThr, 1),
      W(Reg::kRbrThr, 2), W(Reg::kRbrThr, 3), W(Reg::kRbrThr, 4), W(Reg::kRbrThr, 5), W(Reg::kRbrThr, 6),
      W(Reg::kRbrThr, 7), W(Reg::kRbrThr, 8), W(Reg::kRbrThr, 9), W(Reg::kRbrThr, 10), W(Reg::kRbrThr, 11),
      W(Reg::kRbrThr, 12), W(Reg::kRbrThr, 13), W(Reg::kRbrThr, 14), W(Reg::kRbrThr, 15),
      Await(Reg::kLsr, 0x40, 0x40), W(Reg::kRbrThr, 16), Await(Reg::kIirFcr, 0x0F, 0x06), R(Reg::kLsr, 0x03),
      R(Reg::kRbrThr)}},
    // RBR then holds the second character, which destroyed the first.
    {"NonFifoOverrunIsReported",
     {W(Reg::kMcr, 0x10), W(Reg::kIer, 0x04), W(Reg::kRbrThr, 0x11), Await(Reg::kLsr, 0x01, 0x01),
      W(Reg::kRbrThr, 0x22), Await(Reg::kIirFcr, 0x0F, 0x06), R(Reg::kLsr, 0x7F), R(Reg::kRbrThr),
      R(Reg::kLsr), R(Reg::kIirFcr)}},
    {"ReceivedDataOutranksThrEmpty",
     {W(Reg::kMcr, 0x10), W(Reg::kIer, 0x03), W(Reg::kRbrThr, 0x33), Await(Reg::kLsr, 0x41, 0x41),
      R(Reg::kIirFcr), R(Reg::kRbrThr), R(Reg::kIirFcr), R(Reg::kIirFcr), R(Reg::kLsr)}},
    {"ScratchHoldsAByte", {W(Reg::kScr, 0x5A), R(Reg::kScr), W(Reg::kScr, 0xA5), R(Reg::kScr)}},
};

INSTANTIATE_TEST_SUITE_P(Qemu, SameAsQemu, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qemutest
