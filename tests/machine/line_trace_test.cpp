// A port's recordings of a known exchange over a null-modem cable on the
// virtual clock: bytes both ways, a character with a parity error, a break
// and modem line changes. The value-change dump decodes back through
// sigrok's UART decoder to the same bytes, the parity error and the break,
// and its characters sit exactly one character time apart; the text trace
// names each event.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "machine/clock.h"
#include "machine/uart16550/cable.h"
#include "machine/uart16550/traffic_trace.h"
#include "machine/uart16550/vcd_trace.h"
#include "tests/support/sigrok_uart.h"
#include "uart_test_support.h"

namespace machine::uart16550 {
namespace {

using test::Regs;
using test_support::DecodeUart;

constexpr std::uint8_t k8E1 = 0x03 | Lcr::kParityEnable | Lcr::kEvenParity;
// Stick parity with even select: the parity bit is always 0.
constexpr std::uint8_t k8Space = k8E1 | Lcr::kStickParity;

// Waits on the virtual clock until `done`, at most `bound` of it.
template <class Done>
bool VirtualWait(Done done, Duration bound = std::chrono::seconds(1)) {
  const auto deadline = MachineClock::now() + bound;
  while (!done()) {
    const auto now = MachineClock::now();
    if (now >= deadline) return false;
    clock::Park(now + std::chrono::microseconds(20), "trace test wait", nullptr);
  }
  return true;
}

void Pass(Duration time) {
  const auto until = MachineClock::now() + time;
  VirtualWait([&] { return MachineClock::now() >= until; }, time + std::chrono::seconds(1));
}

// The dump's changes per signal name: (time, value) in order.
std::map<std::string, std::vector<std::pair<std::uint64_t, bool>>> ReadDump(const std::string& text) {
  std::map<std::string, std::string> names;
  std::map<std::string, std::vector<std::pair<std::uint64_t, bool>>> changes;
  std::istringstream in(text);
  std::uint64_t time = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("$var wire 1 ", 0) == 0) {
      std::istringstream words(line.substr(12));
      std::string id, name;
      words >> id >> name;
      names[id] = name;
    } else if (!line.empty() && line[0] == '#') {
      time = std::stoull(line.substr(1));
    } else if (!line.empty() && (line[0] == '0' || line[0] == '1') && names.count(line.substr(1))) {
      changes[names[line.substr(1)]].emplace_back(time, line[0] == '1');
    }
  }
  return changes;
}

class LineTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockMode(ClockMode::kVirtual);
    char pattern[] = "/tmp/comport-trace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    vcdPath = dir + "/com1.vcd";
  }
  void TearDown() override {
    std::remove(vcdPath.c_str());
    rmdir(dir.c_str());
    SetClockMode(ClockMode::kReal);
  }

  std::string dir;
  std::string vcdPath;
};

TEST_F(LineTrace, RecordsAKnownExchangeAsTheLineCarriedIt) {
  Uart16550Model com1(test::ModelOptions(TimeMode::kPaced));
  Uart16550Model com2(test::ModelOptions(TimeMode::kPaced));
  NullModemCable cable(com1, com2);
  std::ofstream vcdFile(vcdPath);
  std::ostringstream text;
  VcdTrace vcd(vcdFile, "COM1");
  TrafficTrace trace(text, "COM1");
  ObserverFanOut both({&vcd, &trace});
  com1.SetObserver(&both);

  Regs a(com1), b(com2);
  for (Regs* r : {&a, &b}) {
    r->Program(1, k8E1);
    r->Set(Reg::kIirFcr, Fcr::kEnable | Fcr::kRxReset | Fcr::kTxReset);
  }
  a.Set(Reg::kIer, Ier::kRxData | Ier::kLineStatus);
  a.Set(Reg::kMcr, Mcr::kDtr | Mcr::kRts | Mcr::kOut2);
  b.Set(Reg::kMcr, Mcr::kDtr | Mcr::kRts);
  Pass(std::chrono::microseconds(200));

  for (char ch : std::string("Hello")) a.Set(Reg::kRbrThr, static_cast<std::uint8_t>(ch));
  for (char ch : std::string("World")) b.Set(Reg::kRbrThr, static_cast<std::uint8_t>(ch));
  ASSERT_TRUE(VirtualWait([&] { return com1.Counters().received >= 5 && com1.Counters().transmitted >= 5; }));
  EXPECT_EQ(a.Drain(), std::vector<std::uint8_t>({'W', 'o', 'r', 'l', 'd'}));

  // 'C' has three ones: even parity wants a 1, space parity sends 0.
  b.Set(Reg::kLcr, k8Space);
  b.Set(Reg::kRbrThr, 'C');
  ASSERT_TRUE(VirtualWait([&] { return com1.Counters().received >= 6; }));
  b.Set(Reg::kLcr, k8E1);
  EXPECT_EQ(com1.Counters().parityErrors, 1u);
  a.Drain();

  b.Set(Reg::kLcr, k8E1 | Lcr::kBreak);
  ASSERT_TRUE(VirtualWait([&] { return com1.Counters().breaksReceived >= 1; }));
  Pass(com1.Format().CharacterTime());  // held two character times in all
  b.Set(Reg::kLcr, k8E1);
  a.Drain();

  b.Set(Reg::kMcr, Mcr::kRts);  // DTR off: COM1's DSR and DCD drop
  ASSERT_TRUE(VirtualWait([&] { return !(com1.Peek().msr & Msr::kDsr); }));
  a.Set(Reg::kMcr, Mcr::kDtr | Mcr::kOut2);  // RTS off
  a.Set(Reg::kRbrThr, '!');
  ASSERT_TRUE(VirtualWait([&] { return com1.Counters().transmitted >= 6; }));
  com1.SetObserver(nullptr);
  vcd.Close();
  trace.Close();
  vcdFile.close();
  EXPECT_EQ(vcd.Late(), 0u);

  // The dump, read back by a logic analyser's decoder.
  const std::vector<std::string> tx = DecodeUart(vcdPath, "TX", "tx");
  EXPECT_EQ(tx, std::vector<std::string>({"48", "65", "6C", "6C", "6F", "21"}));
  const std::vector<std::string> rx = DecodeUart(vcdPath, "RX", "rx");
  EXPECT_EQ(rx, std::vector<std::string>(
                    {"57", "6F", "72", "6C", "64", "43", "Parity error", "00", "Frame error", "Break condition"}))
      << "the break reads as a zero character without its stop bit, then as a break";

  std::ifstream in(vcdPath);
  std::stringstream dumped;
  dumped << in.rdbuf();
  auto changes = ReadDump(dumped.str());
  // Back to back from the FIFO: each start bit exactly one character after the last.
  std::vector<std::uint64_t> starts;
  bool level = true;
  std::uint64_t busyUntil = 0;
  const std::uint64_t frame = static_cast<std::uint64_t>(LineFormat{1, k8E1}.CharacterTime().count());
  for (const auto& change : changes["TX"]) {
    if (level && !change.second && change.first >= busyUntil) {
      starts.push_back(change.first);
      busyUntil = change.first + frame;
    }
    level = change.second;
  }
  ASSERT_EQ(starts.size(), 6u);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(starts[i] - starts[i - 1], frame) << "character " << i;
  // Off when recording began, raised by the set-up, dropped once.
  auto levels = [&](const std::string& name) {
    std::vector<bool> out;
    for (const auto& change : changes[name]) out.push_back(change.second);
    return out;
  };
  for (const char* name : {"DSR", "DCD", "CTS", "RTS", "DTR"}) {
    const std::vector<bool> expected = std::string(name) == "CTS" || std::string(name) == "DTR"
                                           ? std::vector<bool>{false, true}
                                           : std::vector<bool>{false, true, false};
    EXPECT_EQ(levels(name), expected) << name;
  }
  const auto& dsr = changes["DSR"];
  EXPECT_EQ(changes["DCD"].back(), std::make_pair(dsr.back().first, false));
  EXPECT_GT(dsr.back().first, starts[4]) << "the modem change came after Hello";
  EXPECT_LE(changes["RTS"].back().first, starts[5]) << "RTS dropped before the last character";
  // The receive interrupt rose for each batch and fell as it was read.
  const auto& irq = changes["IRQ"];
  ASSERT_GE(irq.size(), 6u);
  for (std::size_t i = 1; i < irq.size(); ++i) EXPECT_NE(irq[i].second, irq[i - 1].second);

  // The text trace names the same events.
  const std::string t = text.str();
  for (const char* expected : {
           "settings stopped 5N1", "settings 115200 8E1", "out DTR on, RTS on, OUT2 on",
           "TX 48 65 6c 6c 6f                                   |Hello|",
           "RX 57 6f 72 6c 64                                   |World|",
           "RX 43                                               |C|  parity error", "RX break",
           "in DSR off, DCD off", "out RTS off", "TX 21                                               |!|",
           "end of trace"}) {
    EXPECT_NE(t.find(expected), std::string::npos) << "no \"" << expected << "\" in\n" << t;
  }
  EXPECT_LT(t.find("|World|"), t.find("parity error"));
  EXPECT_LT(t.find("parity error"), t.find("RX break"));
  EXPECT_LT(t.find("RX break"), t.find("in DSR off"));
}

}  // namespace
}  // namespace machine::uart16550
