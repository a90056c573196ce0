// The reference the gateway bench subtracts: the same transfer as its
// rfc2217:// client makes, but through the application API in this process.
// COM1 of the built-in PC closed by a loopback plug, RTS/CTS flow control.
//   gateway_api_transfer BYTES [paced]   prints "seconds cpu_seconds"
//   gateway_api_transfer --echo COUNT    prints the median one-byte round trip in seconds
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/comm_api.h"
#include "tests/support/byte_patterns.h"
#include "tests/support/port_open.h"
#include "tools/default_config.h"
#include "tools/host_system.h"
#include "tools/serve_plan.h"

namespace {

// User and system time of the whole process, so the emulated machine's threads are included.
// Transfer takes the difference of two readings.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Sets no timeouts here, because Transfer and Echo each install their own before their first read.
HANDLE OpenCom1() {
  test_support::LineSettings settings;
  settings.rtsCts = true;
  return test_support::OpenPort(L"COM1:", settings, nullptr);
}

int Transfer(HANDLE port, std::size_t bytes) {
  const std::vector<BYTE> data = test_support::CountingPattern(bytes, 3, 7);
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::size_t received = 0;
  bool intact = true;
  // Reading has to run beside the writing: the plug returns every byte to the same port, and with
  // flow control a full receiver would stop the sender.
  std::thread reader([&] {
    std::vector<BYTE> chunk(8192);
    // With no interval timeout, a read ends when its request is filled or after 200 ms, whichever
    // comes first.
    COMMTIMEOUTS timeouts = {0, 0, 200, 0, 0};
    SetCommTimeouts(port, &timeouts);
    while (received < bytes) {
      DWORD n = 0;
      // The request is cut to the bytes still due, which also keeps data[received + i] within the
      // pattern.
      if (!ReadFile(port, chunk.data(), static_cast<DWORD>(std::min(chunk.size(), bytes - received)), &n, nullptr)) {
        break;
      }
      // One wrong byte clears intact for the rest of the run, since &= cannot set it again.
      for (DWORD i = 0; i < n; ++i) intact &= chunk[i] == data[received + i];
      received += n;
    }
  });
  // Moves on by what was accepted, not by the piece offered, so a partial write is continued from
  // the right byte.
  for (std::size_t sent = 0; sent < bytes;) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(4096, bytes - sent));
    if (!WriteFile(port, data.data() + sent, piece, &written, nullptr)) break;
    sent += written;
  }
  reader.join();
  // Taken after the join, so the time runs until the last byte has been read back, not until it
  // was written.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!intact || received != bytes) {
    std::fprintf(stderr, "gateway_api_transfer: %zu of %zu bytes, %s\n", received, bytes, intact ? "intact" : "damaged");
    return 1;
  }
  // Only a complete and undamaged transfer prints figures; otherwise standard output stays empty
  // and the exit status is 1.
  std::printf("%.6f %.6f\n", seconds, CpuSeconds() - cpuBefore);
  return 0;
}

// Sends one byte at a time and waits up to a second for it to return. The value follows the
// counter modulo 256, so a late byte from the round before does not pass for the current one. The
// first failure ends the run with no figure printed.
int Echo(HANDLE port, int count) {
  std::vector<double> trips;
  COMMTIMEOUTS timeouts = {0, 0, 1000, 0, 0};
  SetCommTimeouts(port, &timeouts);
  for (int i = 0; i < count; ++i) {
    BYTE out = static_cast<BYTE>(i);
    BYTE in = 0;
    DWORD n = 0;
    const auto start = std::chrono::steady_clock::now();
    WriteFile(port, &out, 1, &n, nullptr);
    if (!ReadFile(port, &in, 1, &n, nullptr) || n != 1 || in != out) return 1;
    trips.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(trips.begin(), trips.end());
  // The middle of the sorted trips, which a few slow rounds hardly move: of 101 trips, the 51st.
  // Nine decimals keep nanoseconds, since the unit is seconds.
  std::printf("%.9f\n", trips[trips.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool echo = argc >= 2 && std::string(argv[1]) == "--echo";
  if (argc < 2 || (echo && argc < 3)) {
    std::fprintf(stderr, "usage: gateway_api_transfer BYTES [paced] | --echo COUNT\n");
    return 2;
  }
  tools::ServeRequest request;
  request.lines = {"COM1=loop"};
  // Pacing needs the exact word "paced" after the byte count; an echo run is unpaced whatever
  // follows.
  request.unpaced = echo || argc < 3 || std::string(argv[2]) != "paced";
  std::string text;
  std::vector<std::string> notes;
  std::string error;
  std::unique_ptr<tools::HostSystem> system;
  // A rejected edit and a system that cannot be built both leave system null with the reason in
  // error, so one check below handles the two.
  if (tools::EditConfiguration(tools::kDefaultConfig, tools::kDefaultConfigName, request, &text, &notes, &error)) {
    system = tools::HostSystem::FromRegistryText(text, &error);
  }
  if (system == nullptr) {
    std::fprintf(stderr, "gateway_api_transfer: %s\n", error.c_str());
    return 1;
  }
  HANDLE port = OpenCom1();
  if (port == INVALID_HANDLE_VALUE) return 1;
  const int result = echo ? Echo(port, std::atoi(argv[2])) : Transfer(port, std::strtoul(argv[1], nullptr, 10));
  // The port is closed while the system behind it still exists; system is destroyed only on
  // return.
  CloseHandle(port);
  return result;
}
