// A full-duplex transfer across a null-modem cable on the machine's virtual
// clock, through the whole stack: how many seconds of line time one second
// of the host's time simulates, with the bytes lost on the way. Prints a
// table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devmgr/comm_api.h"
#include "machine/clock.h"
#include "platform/kernel.h"
#include "tests/support/byte_patterns.h"
#include "tests/support/port_open.h"
#include "tests/support/registry_text.h"
#include "tools/host_system.h"

namespace {

struct Row {
  const char* device;
  bool shared;
  DWORD baud;
  std::size_t bytes;  // each way
};

std::string Registry(const Row& row) {
  std::string text;
  for (int index = 1; index <= 2; ++index) {
    test_support::PortKeys port(index);
    port.AtStandardPlace().Device("DeviceArrayIndex", 1).Device("IoLen", 8).Device("RegStride", 1);
    if (row.shared) port.SharedIsr();
    port.Host("Paced", 2).NullModemTo("COM" + std::to_string(3 - index));
    text += port.Text();
  }
  return text;
}

HANDLE OpenAt(const wchar_t* name, DWORD baud) {
  test_support::LineSettings settings;
  settings.baudRate = baud;
  // These limit a read to 500 ms in all, or to a gap of 100 ms once bytes have begun to arrive.
  // Zero write values mean that a write has no time limit.
  const COMMTIMEOUTS timeouts = {100, 0, 500, 0, 0};
  return test_support::OpenPort(name, settings, &timeouts);
}

// The work order and the result of one thread. Each thread has its own, so no lock is needed; Run
// reads moved only after waiting for the threads, and keeps the array alive until then.
struct Stream {
  HANDLE port;
  std::size_t bytes;
  std::size_t moved = 0;
};

DWORD WriteStream(void* raw) {
  auto* stream = static_cast<Stream*>(raw);
  // The pattern is built inside the thread and handed over in a single call, so the thread stays
  // in WriteFile until its whole stream is accepted.
  const std::vector<BYTE> data = test_support::CountingPattern(stream->bytes, 3, 7);
  DWORD written = 0;
  WriteFile(stream->port, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  stream->moved = written;
  return 0;
}

DWORD ReadStream(void* raw) {
  auto* stream = static_cast<Stream*>(raw);
  std::vector<BYTE> chunk(4096);
  // Line time bounds the read: a stalled transfer ends after a second of silence.
  while (stream->moved < stream->bytes) {
    DWORD n = 0;
    // Never asks for more than is still due, so moved cannot pass bytes and the loss computed in
    // Run cannot wrap below zero.
    const DWORD wanted = static_cast<DWORD>(std::min(chunk.size(), stream->bytes - stream->moved));
    // A read that succeeds with no bytes has timed out; it ends the stream, and what is missing is
    // counted as lost.
    if (!ReadFile(stream->port, chunk.data(), wanted, &n, nullptr) || n == 0) break;
    stream->moved += n;
  }
  return 0;
}

// ok turns true only at the end of a complete run, so an early return reports a failed start.
struct Result {
  double simulatedSeconds = 0;
  double realSeconds = 0;
  std::size_t lost = 0;
  std::uint64_t advances = 0;
  bool ok = false;
};

Result Run(const Row& row) {
  Result result;
  std::string error;
  auto system = tools::HostSystem::FromRegistryText(Registry(row), &error);
  if (!system) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return result;
  }
  HANDLE one = OpenAt(L"COM1:", row.baud);
  HANDLE two = OpenAt(L"COM2:", row.baud);
  if (one == INVALID_HANDLE_VALUE || two == INVALID_HANDLE_VALUE) return result;
  // In order: COM1 sends, COM2 sends, COM2 receives, COM1 receives. Each port appears twice
  // because one thread writes it while another reads it, and the indexes used below depend on this
  // order.
  Stream streams[] = {{one, row.bytes}, {two, row.bytes}, {two, row.bytes}, {one, row.bytes}};
  const auto realStart = std::chrono::steady_clock::now();
  const auto virtualStart = machine::MachineClock::now();
  const std::uint64_t advancesBefore = machine::clock::Advances();
  // The readers are created before the writers, so their start is not held up behind a transfer
  // already under way.
  HANDLE threads[] = {
      kernel::CreateThread(ReadStream, &streams[2], 0),
      kernel::CreateThread(ReadStream, &streams[3], 0),
      kernel::CreateThread(WriteStream, &streams[0], 0),
      kernel::CreateThread(WriteStream, &streams[1], 0),
  };
  for (HANDLE thread : threads) {
    kernel::WaitForObject(thread, INFINITE);
    kernel::CloseHandle(thread);
  }
  // Both clocks are read once all four threads have ended, so the two times cover the same work.
  // The simulated time includes a reader's final timeout if bytes went missing.
  result.simulatedSeconds = std::chrono::duration<double>(machine::MachineClock::now() - virtualStart).count();
  result.realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
  result.advances = machine::clock::Advances() - advancesBefore;
  // Both directions together: with 20000 bytes each way and 19990 and 20000 received, 10 are lost.
  result.lost = 2 * row.bytes - streams[2].moved - streams[3].moved;
  result.ok = true;
  CloseHandle(one);
  CloseHandle(two);
  return result;
}

}  // namespace

int main() {
  // The sizes grow with the speed to keep the line time similar. At ten bits a character, 2000
  // bytes at 9600 baud and 8000 at 38400 both take about 2.08 s, and 20000 at 115200 take about
  // 1.74 s.
  const Row rows[] = {
      {"plain", false, 9600, 2000},    {"plain", false, 38400, 8000},   {"plain", false, 115200, 20000},
      {"variant", true, 9600, 2000},   {"variant", true, 38400, 8000},  {"variant", true, 115200, 20000},
  };
  std::printf("Virtual clock: full duplex over a null-modem cable, trigger 8, through the application API\n\n");
  std::printf("| device  |   baud | bytes each way | simulated s | real s | simulated s per real s | clock advances per byte | lost |\n");
  std::printf("|---------|-------:|---------------:|------------:|-------:|-----------------------:|------------------------:|-----:|\n");
  for (const Row& row : rows) {
    const Result r = Run(row);
    if (!r.ok) {
      std::printf("| %-7s | %6u | %14zu | failed to start |\n", row.device, static_cast<unsigned>(row.baud), row.bytes);
      continue;
    }
    // The speed-up is simulated over real time: 2.08 s of line time in 0.02 s shows as 104.0.
    // Clock advances are divided by the bytes of both directions.
    std::printf("| %-7s | %6u | %14zu | %11.3f | %6.3f | %22.1f | %23.2f | %4zu |\n", row.device,
                static_cast<unsigned>(row.baud), row.bytes, r.simulatedSeconds, r.realSeconds,
                r.realSeconds > 0 ? r.simulatedSeconds / r.realSeconds : 0.0,
                static_cast<double>(r.advances) / static_cast<double>(2 * row.bytes), r.lost);
  }
  return 0;
}
