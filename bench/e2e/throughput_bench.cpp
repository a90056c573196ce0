// Throughput through the whole stack (application API, device manager,
// driver, emulated 16550, line), unpaced, for each device class, and the bus
// accesses the machine saw per byte moved. Prints a table.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/comm_api.h"
#include "machine/machine.h"
#include "platform/host/host_machine.h"
#include "tests/support/byte_patterns.h"
#include "tests/support/port_open.h"
#include "tests/support/registry_text.h"
#include "tests/support/timed_transfer.h"
#include "tools/host_system.h"

namespace {

// doneInIsr has an effect only together with shared, since Registry writes its key for shared
// devices alone.
struct Row {
  const char* label;
  bool shared;
  bool memory;
  bool nullModem;
  bool doneInIsr;
};

std::string Registry(const Row& row) {
  std::string text;
  const int ports = row.nullModem ? 2 : 1;
  for (int index = 1; index <= ports; ++index) {
    test_support::PortKeys port(index);
    port.AtStandardPlace().Device("DeviceArrayIndex", 1).Device("RxBufferSize", 0x2000);
    if (row.memory) {
      // Eight registers at a stride of 4 fill 0x20 bytes, and the two windows lie 0x1000 apart.
      // The I/O rows keep the place they were given above.
      port.Device("IoBase", index == 1 ? 0xFE001000 : 0xFE002000).Device("RegStride", 4).Device("IoLen", 0x20);
    } else {
      port.Device("RegStride", 1).Device("IoLen", 8);
    }
    if (row.shared) port.SharedIsr().Device("IntrDoneInISR", row.doneInIsr ? 1 : 0);
    port.HostText("Bus", row.memory ? "memory" : "io").Host("Paced", 0);
    if (row.nullModem) {
      // 3 - index names the other end: 1 gives COM2 and 2 gives COM1.
      port.NullModemTo("COM" + std::to_string(3 - index));
    } else {
      port.Loopback();
    }
    text += port.Text();
  }
  return text;
}

HANDLE OpenFast(const wchar_t* name) {
  test_support::LineSettings settings;
  settings.rtsCts = true;  // an unpaced line outruns the reader: flow control keeps every byte
  // Reads end after a 50 ms gap or 200 ms in all; the zero write values set no time limit, so a
  // sender held back by flow control waits instead of giving up.
  const COMMTIMEOUTS timeouts = {50, 0, 200, 0, 0};
  return test_support::OpenPort(name, settings, &timeouts);
}

void Measure(const Row& row, std::size_t bytes) {
  std::string error;
  auto system = tools::HostSystem::FromRegistryText(Registry(row), &error);
  if (system == nullptr) {
    std::printf("%-34s  cannot build: %s\n", row.label, error.c_str());
    return;
  }
  HANDLE from = OpenFast(L"COM1:");
  // With a loopback plug one handle both sends and receives, and the close at the end has to allow
  // for that.
  HANDLE to = row.nullModem ? OpenFast(L"COM2:") : from;
  const std::vector<BYTE> data = test_support::CountingPattern(bytes, 3, 7);
  machine::AccessRecorder& accesses = host::CurrentMachine().Accesses();
  // Opening the ports touches registers too, so the counts start from zero only after it.
  accesses.ResetCounts();

  const test_support::TimedTransfer moved = test_support::TimeTransfer(from, to, data);
  const std::size_t received = moved.received;

  const machine::BusSpace space = row.memory ? machine::BusSpace::Memory : machine::BusSpace::Io;
  // Covers the whole bus, not one port's window. In the null-modem rows the cost per byte is
  // therefore that of the sending and the receiving UART together: 3145728 accesses for 1048576
  // bytes make 3.00.
  const machine::AccessCounts counts = accesses.TotalCounts(space);
  const double perByte = received != 0 ? static_cast<double>(counts.reads + counts.writes) / received : 0;
  // Verdict is given the receiving handle, so this line must come before the handles are closed.
  std::printf("%-34s  %9zu  %12.0f  %8.2f  %8.2f  %s\n", row.label, received, received / moved.seconds,
              received != 0 ? static_cast<double>(counts.reads) / received : 0.0, perByte,
              test_support::Verdict(moved, bytes, to).c_str());
  // In the loopback rows to and from are the same handle, which must be closed once.
  if (to != from) CloseHandle(to);
  CloseHandle(from);
}

}  // namespace

int main() {
  const Row rows[] = {
      {"plain 16550, I/O ports, loopback", false, false, false, false},
      {"plain 16550, memory x4, loopback", false, true, false, false},
      {"plain 16550, I/O ports, null-modem", false, false, true, false},
      {"shared-interrupt, I/O, loopback", true, false, false, false},
      {"shared-interrupt, memory x4, loop", true, true, false, false},
      {"shared-interrupt, I/O, null-modem", true, false, true, false},
      {"shared-interrupt, ack in handler", true, false, true, true},
  };
  const std::size_t bytes = 1 << 20;
  std::printf("Unpaced transfer of %zu bytes through the whole stack, RTS/CTS flow control\n\n", bytes);
  std::printf("%-34s  %9s  %12s  %8s  %8s  %s\n", "configuration", "bytes", "bytes/s", "reads/B", "access/B",
              "data");
  // Each call builds its own system and drops it on return, so no device state or count carries
  // over from row to row.
  for (const Row& row : rows) Measure(row, bytes);
  return 0;
}
