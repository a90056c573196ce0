// The same transfer through the whole stack with COM1 served by our 16550
// model or by QEMU's (through qtest), for each driver class: bytes per
// second and the bus accesses COM1's window saw per byte. COM2, our model,
// is the far end of a null-modem cable; lines unpaced. Prints a table.
//
// QEMU takes bytes from its backend as fast as its FIFO has room, so an
// unpaced sender keeps data-ready set for as long as it sends: one receive
// step of the driver then lasts until the ring's room is used, and the next
// may find the ring still full and drop (CE_RXOVER). The "COM1 receives"
// rows on QEMU's 16550 show that, not a line rate.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/comm_api.h"
#include "machine/machine.h"
#include "machine/qemu/qemu_uart.h"
#include "platform/host/host_machine.h"
#include "tests/support/byte_patterns.h"
#include "tests/support/port_open.h"
#include "tests/support/registry_text.h"
#include "tests/support/timed_transfer.h"
#include "tools/host_system.h"

namespace {

constexpr std::uint64_t kCom1Base = 0x3F8;

struct Row {
  const char* label;
  bool qemu;
  bool shared;
  bool com1Sends;
};

std::string Registry(const Row& row) {
  std::string text;
  for (int index = 1; index <= 2; ++index) {
    const bool com1 = index == 1;
    test_support::PortKeys port(index);
    port.AtStandardPlace().Device("DeviceArrayIndex", 1).Device("IoLen", 8);
    if (com1 && row.shared) port.SharedIsr();
    port.HostText("Uart", com1 && row.qemu ? "qemu" : "model").Host("Paced", 0);
    port.NullModemTo("COM" + std::to_string(3 - index));
    text += port.Text();
  }
  return text;
}

HANDLE Open(const wchar_t* name) {
  const COMMTIMEOUTS timeouts = {50, 0, 200, 0, 0};
  return test_support::OpenPort(name, test_support::LineSettings{}, &timeouts);
}

std::uint64_t Com1Accesses(machine::AccessRecorder& accesses, std::uint64_t* reads) {
  std::uint64_t total = 0;
  *reads = 0;
  for (std::uint64_t reg = 0; reg < 8; ++reg) {
    const machine::AccessCounts counts = accesses.CountsAt(machine::BusSpace::Io, kCom1Base + reg);
    *reads += counts.reads;
    total += counts.reads + counts.writes;
  }
  return total;
}

void Measure(const Row& row, std::size_t bytes) {
  std::string error;
  auto system = tools::HostSystem::FromRegistryText(Registry(row), &error);
  if (system == nullptr) {
    std::printf("%-42s  cannot build: %s\n", row.label, error.c_str());
    return;
  }
  HANDLE com1 = Open(L"COM1:");
  HANDLE com2 = Open(L"COM2:");
  HANDLE from = row.com1Sends ? com1 : com2;
  HANDLE to = row.com1Sends ? com2 : com1;
  const std::vector<BYTE> data = test_support::CountingPattern(bytes, 3, 7);
  machine::AccessRecorder& accesses = host::CurrentMachine().Accesses();
  accesses.ResetCounts();

  const test_support::TimedTransfer moved = test_support::TimeTransfer(from, to, data);
  const std::size_t received = moved.received;

  std::uint64_t reads = 0;
  const std::uint64_t total = Com1Accesses(accesses, &reads);
  const double n = received != 0 ? static_cast<double>(received) : 1.0;
  std::printf("%-42s  %7zu  %10.0f  %8.2f  %8.2f  %s\n", row.label, received, received / moved.seconds, reads / n,
              total / n, test_support::Verdict(moved, bytes, to).c_str());
  CloseHandle(com2);
  CloseHandle(com1);
}

// One register read through qtest, on its own (no driver, no other load of ours).
void MeasureAccessTime() {
  std::string error;
  const auto uart = machine::qemu::QemuUart::Start(machine::qemu::QemuUart::Options{}, &error);
  if (uart == nullptr) {
    std::printf("one access to QEMU's 16550: not measured (%s)\n\n", error.c_str());
    return;
  }
  constexpr int kReads = 4000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReads; ++i) uart->Read(7);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("one access to QEMU's 16550: %.1f us (mean of %d)\n\n", seconds * 1e6 / kReads, kReads);
}

}  // namespace

int main(int argc, char** argv) {
  // An argument keeps only the rows whose label contains it.
  const std::string only = argc > 1 ? argv[1] : "";
  const Row rows[] = {
      {"plain, our model, COM1 sends", false, false, true},
      {"plain, QEMU's 16550, COM1 sends", true, false, true},
      {"plain, our model, COM1 receives", false, false, false},
      {"plain, QEMU's 16550, COM1 receives", true, false, false},
      {"shared-interrupt, our model, COM1 sends", false, true, true},
      {"shared-interrupt, QEMU's, COM1 sends", true, true, true},
      {"shared-interrupt, our model, COM1 receives", false, true, false},
      {"shared-interrupt, QEMU's, COM1 receives", true, true, false},
  };
  MeasureAccessTime();
  const std::size_t bytes = 16 * 1024;
  std::printf("Unpaced null-modem transfer of %zu bytes, COM1 our 16550 model or QEMU's; accesses at COM1's window\n\n",
              bytes);
  std::printf("%-42s  %7s  %10s  %8s  %8s  %s\n", "configuration", "bytes", "bytes/s", "reads/B", "access/B", "data");
  for (const Row& row : rows) {
    if (std::string(row.label).find(only) != std::string::npos) Measure(row, bytes);
  }
  return 0;
}
