// A paced tcp line at 115200 baud with RTS/CTS: a client sends 4 KiB, the
// application echoes it, the client reads it back. Prints per run the bytes
// that came back intact, the wall time and the process's CPU time (a paced
// line should cost little more than the line's own pace).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/comm_api.h"
#include "tests/support/port_open.h"
#include "tests/support/registry_text.h"
#include "tools/host_system.h"

namespace {

// Runs the echo five times, each on a system built afresh from this registry text. One thread
// plays the application on COM1, writing back what it reads, while the main thread is the tcp
// client at the line's other end. The client writes the whole block before it reads anything back,
// and the echo thread is joined before the port is closed and the system destroyed.
const std::string kRegistry =
    test_support::PlainPortText(1, "\"WaterMarker\"=dword:1\n", "\"Line\"=\"tcp\"\n\"Paced\"=dword:1\n");

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Connect(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  return connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 ? fd : -1;
}

}  // namespace

int main() {
  constexpr std::size_t kLength = 4096;
  std::printf("%4s %10s %10s %10s %10s %10s %8s\n", "run", "intact", "lost", "wall s", "cpu s", "overruns", "errors");
  for (int run = 1; run <= 5; ++run) {
    std::string error;
    auto system = tools::HostSystem::FromRegistryText(kRegistry, &error);
    if (system == nullptr) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    test_support::LineSettings settings;
    settings.rtsCts = true;
    // A read ends after a 20 ms gap between bytes or 100 ms in all, so the echo thread's limit of
    // 50 empty reads in a row is about 5 s of silence.
    const COMMTIMEOUTS timeouts{20, 0, 100, 0, 5000};
    HANDLE port = test_support::OpenPort(L"COM1:", settings, &timeouts);
    const int fd = Connect(system->LineAddress("COM1"));
    std::vector<BYTE> sent(kLength);
    // The i / 256 term tells the blocks of 256 apart: index 0 gives 0 and index 256 gives 1, so a
    // lost or repeated block shows as a mismatch.
    for (std::size_t i = 0; i < kLength; ++i) sent[i] = static_cast<BYTE>(i * 7 + i / 256);
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = CpuSeconds();
    std::thread echo([&] {
      std::vector<BYTE> buffer(1024);
      std::size_t echoed = 0;
      int idle = 0;
      while (echoed < kLength && idle < 50) {
        DWORD n = 0;
        ReadFile(port, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr);
        idle = n == 0 ? idle + 1 : 0;
        DWORD written = 0;
        if (n > 0) WriteFile(port, buffer.data(), n, &written, nullptr);
        echoed += n;
      }
    });
    std::size_t at = 0;
    while (at < kLength) {
      const ssize_t n = write(fd, sent.data() + at, kLength - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    std::vector<BYTE> got;
    while (got.size() < kLength) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 3000) <= 0) break;
      BYTE chunk[1024];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    // Taken before the join, so an echo thread still waiting for missing bytes does not lengthen
    // the measured time.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuStart;
    echo.join();
    // Counts matching bytes from the start only: if byte 100 is dropped the rest arrives shifted,
    // and the run shows 100 intact and 3996 lost.
    std::size_t intact = 0;
    while (intact < got.size() && intact < kLength && got[intact] == sent[intact]) ++intact;
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(port, &errors, &status);
    std::printf("%4d %10zu %10zu %10.2f %10.2f %10llu %8lu\n", run, intact, kLength - intact, wall, cpu,
                static_cast<unsigned long long>(system->Model("COM1")->Counters().overruns),
                static_cast<unsigned long>(errors));
    close(fd);
    // CloseHandle goes through the current device manager, so the port is closed while the system
    // still exists.
    CloseHandle(port);
    system.reset();
  }
  return 0;
}
