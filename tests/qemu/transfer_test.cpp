// Checksummed transfers both ways at once between QEMU's 16550 and our
// model, and line settings changed mid-stream at both ends.
#include <thread>

#include "tests/qemu/qemu_fixture.h"

namespace qemutest {
namespace {

// One row of the transfer table. `bytes` counts one direction, before kPayloadDivisor shrinks it.
struct TransferCase {
  DWORD baud;
  bool paced;
  std::size_t bytes;
  // False: towards QEMU's 16550 only. Into our paced model at 115200 the
  // interrupt thread has 1.4 ms to drain the FIFO, more than a loaded host
  // always grants; and beside the variant see PacedBeside.
  bool fromQemu = true;
};

// Has to stay in the namespace of TransferCase, where GoogleTest finds it by argument-dependent
// lookup when it prints a parameter.
void PrintTo(const TransferCase& c, std::ostream* os) {
  *os << c.baud << " baud, " << (c.paced ? "paced" : "unpaced") << ", " << c.bytes << " bytes"
      << (c.fromQemu ? ", both ways" : ", towards QEMU");
}

class Transfers : public QemuPortTest, public ::testing::WithParamInterface<std::tuple<Device, TransferCase>> {};

TEST_P(Transfers, ArriveWhole) {
  const Device device = std::get<0>(GetParam());
  const TransferCase c = std::get<1>(GetParam());
  // Leaves qemuLine at its default, the null-modem cable, without which COM2 would have no far
  // end.
  ASSERT_NO_FATAL_FAILURE(Start({device, c.paced}));
  HANDLE qemu = Open(1);
  HANDLE ours = Open(2);
  for (HANDLE port : {qemu, ours}) {
    ASSERT_TRUE(SetLine(port, {c.baud}));
    ASSERT_TRUE(SetReadTimeouts(port, 0, 200));
  }
  const std::size_t length = c.bytes / kPayloadDivisor;
  const std::vector<BYTE> toQemu = Pattern(length, 1);
  // An empty vector marks a one-way row: the writer thread then sends nothing and our side does
  // not read.
  const std::vector<BYTE> fromQemu = c.fromQemu ? Pattern(length, 2) : std::vector<BYTE>();

  std::vector<BYTE> gotByQemu;
  // QEMU's side reads and writes on threads of its own while this thread serves our port, so the
  // two directions overlap.
  std::thread qemuReader([&] { gotByQemu = ReadUpTo(qemu, length); });
  std::thread qemuWriter([&] {
    if (!fromQemu.empty()) {
      EXPECT_TRUE(WriteAll(qemu, fromQemu));
    }
  });
  // EXPECT rather than ASSERT until the joins: returning early would destroy joinable threads,
  // which terminates the program.
  EXPECT_TRUE(WriteAll(ours, toQemu));
  // Our side starts reading once its own write has returned; what came from QEMU until then waits
  // in the port.
  const std::vector<BYTE> gotByOurs = fromQemu.empty() ? std::vector<BYTE>() : ReadUpTo(ours, length);
  qemuWriter.join();
  // ReadUpTo has a time bound, so this join returns even if bytes were lost. `gotByQemu` may be
  // read only after it.
  qemuReader.join();

  EXPECT_TRUE(SameBytes(gotByQemu, toQemu)) << "towards QEMU's 16550";
  EXPECT_TRUE(SameBytes(gotByOurs, fromQemu)) << "from QEMU's 16550";
  for (HANDLE port : {qemu, ours}) {
    DWORD errors = 0;
    EXPECT_TRUE(ClearCommError(port, &errors, nullptr));
    // Checked apart from the data, since an error can be flagged although the bytes compare equal.
    EXPECT_EQ(errors, 0u) << (port == qemu ? "at QEMU's 16550" : "at our model");
    EXPECT_TRUE(CloseHandle(port));
  }
}

// Rows are listed one by one because the driver classes differ: at 9600 baud paced, Plain runs
// both ways but SharedIsr only towards QEMU.
INSTANTIATE_TEST_SUITE_P(
    Qemu, Transfers,
    ::testing::Values(std::make_tuple(Device::Plain, TransferCase{9600, true, 200}),
                      std::make_tuple(Device::Plain, TransferCase{115200, true, 1500, false}),
                      std::make_tuple(Device::Plain, TransferCase{9600, false, 400}),
                      std::make_tuple(Device::Plain, TransferCase{115200, false, 1500}),
                      std::make_tuple(Device::SharedIsr, TransferCase{9600, true, 200, false}),
                      std::make_tuple(Device::SharedIsr, TransferCase{115200, true, 1500, false}),
                      std::make_tuple(Device::SharedIsr, TransferCase{9600, false, 400}),
                      std::make_tuple(Device::SharedIsr, TransferCase{115200, false, 1500})),
    [](const auto& info) {
      const TransferCase& c = std::get<1>(info.param);
      // Gives names such as Plain_115200_Paced_TowardsQemu. The byte count is not part of them, so
      // rows differing only in that would clash.
      return std::string(Name(std::get<0>(info.param))) + "_" + std::to_string(c.baud) +
             (c.paced ? "_Paced" : "_Unpaced") + (c.fromQemu ? "" : "_TowardsQemu");
    });

class LineChanges : public QemuPortTest, public ::testing::WithParamInterface<Device> {};

// Each stretch is sent both ways in the settings of its row, set at both
// ends while the ports stay open; what the word length cannot carry is not
// sent.
TEST_P(LineChanges, MidStreamAtBothEnds) {
  ASSERT_NO_FATAL_FAILURE(Start({GetParam(), PacedBeside(GetParam())}));
  HANDLE qemu = Open(1);
  HANDLE ours = Open(2);
  for (HANDLE port : {qemu, ours}) ASSERT_TRUE(SetReadTimeouts(port, 0, 200));
  // The 1.5 stop bits go with the five-bit row, as a 16550 offers them at that word length only.
  const Line stretches[] = {{9600, 8, NOPARITY, ONESTOPBIT},
                            {19200, 7, EVENPARITY, ONESTOPBIT},
                            {57600, 8, ODDPARITY, TWOSTOPBITS},
                            {115200, 5, NOPARITY, ONE5STOPBITS},
                            {38400, 8, NOPARITY, ONESTOPBIT}};
  unsigned seed = 10;
  for (const Line& line : stretches) {
    SCOPED_TRACE(::testing::Message() << line.baudRate << " baud, " << int(line.byteSize) << " bits, parity "
                                      << int(line.parity) << ", stop " << int(line.stopBits));
    // Both ends change before new bytes are sent and after the reads of the previous stretch, so
    // no byte should cross the line under mismatched settings.
    ASSERT_TRUE(SetLine(qemu, line));
    ASSERT_TRUE(SetLine(ours, line));
    // Keeps the bits the word can carry: 7 bits give 0x7F, 5 give 0x1F, 8 give 0xFF.
    const BYTE mask = static_cast<BYTE>((1u << line.byteSize) - 1);
    // Every pattern has its own seed, 10 and 11 in the first row up to 18 and 19 in the last, so
    // bytes left from an earlier stretch do not match.
    const std::vector<BYTE> toQemu = Pattern(64, seed++, mask);
    const std::vector<BYTE> fromQemu = Pattern(64, seed++, mask);
    ASSERT_TRUE(WriteAll(ours, toQemu));
    ASSERT_TRUE(WriteAll(qemu, fromQemu));
    EXPECT_TRUE(SameBytes(ReadUpTo(qemu, toQemu.size()), toQemu));
    EXPECT_TRUE(SameBytes(ReadUpTo(ours, fromQemu.size()), fromQemu));
  }
  EXPECT_TRUE(CloseHandle(qemu));
  EXPECT_TRUE(CloseHandle(ours));
}

// The Plain run has our model paced, the SharedIsr run unpaced.
INSTANTIATE_TEST_SUITE_P(Qemu, LineChanges, ::testing::Values(Device::Plain, Device::SharedIsr),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace qemutest
