// The product's figures in one table, through the whole stack (application
// API, device manager, driver, emulated 16550, line): paced 115200 full
// duplex on 1, 4 and 16 ports with and without real-time scheduling,
// one-byte latency against its floor, unpaced throughput beside a socat pty
// pair, and register accesses per byte beside their floor.
//
// Each measurement runs in a fresh process of this binary (real time is a
// per-process choice, and CPU and context-switch counts must be the row's
// alone); the parent prints the table.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/comm_api.h"
#include "machine/machine.h"
#include "platform/host/host_kernel.h"
#include "platform/host/host_machine.h"
#include "tests/support/byte_patterns.h"
#include "tests/support/port_open.h"
#include "tests/support/registry_text.h"
#include "tests/support/wait.h"
#include "tools/host_system.h"

namespace {

using Clock = std::chrono::steady_clock;
// An 8N1 character takes ten bits on the line, one start, eight data and one stop, so 115200 / 10
// = 11520 characters per second, or about 86.8 microseconds each.
constexpr double kCharsPerSecond = 11520.0;  // 115200 8N1
constexpr double kWarmUpSeconds = 0.5;
constexpr double kWindowSeconds = 3.0;
constexpr DWORD kMaxDword = 0xFFFFFFFFu;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Totals for the process since it started. One reading says little by itself; the paced run takes
// one on each side of its window and uses the difference.
struct Usage {
  double cpu;
  long switches;
};

// RUSAGE_SELF sums over all threads of the process, so the driver and the emulated hardware are
// charged along with the application threads. That is why each row needs a process to itself.
Usage Now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  // Voluntary switches (a thread blocked) and involuntary ones (a thread was preempted) are added
  // together.
  return {cpu, usage.ru_nvcsw + usage.ru_nivcsw};
}

// The defaults describe the paced row: a plain device on I/O ports with no flow control. The same
// spec must go to Build, OpenPort and Base within one run, since the registry text, the line
// settings and the register addresses are each derived from it.
struct PortSpec {
  bool shared = false;
  bool memory = false;
  bool paced = true;
  bool handshake = false;
  unsigned waterMarker = 8;
};

// A device index goes up to 9: ports beyond 8 take a second prefix.
std::string Prefix(int index) { return index <= 8 ? "COM" : "TTY"; }
// Maps 1..16 onto 1..8 twice: 8 gives 7 % 8 + 1 = 8, and 9 gives 8 % 8 + 1 = 1. Port 9 is
// therefore TTY1 and port 16 is TTY8, and no two ports share a full name.
int DeviceIndex(int index) { return (index - 1) % 8 + 1; }
std::string PortName(int index) { return Prefix(index) + std::to_string(DeviceIndex(index)); }
std::wstring FileName(int index) {
  const std::string name = PortName(index) + ":";
  return std::wstring(name.begin(), name.end());
}

// Start of a port's register window. Windows lie 0x10 apart on the I/O bus and 0x1000 apart in
// memory, wider than the 8 and 0x20 bytes they occupy, so they never overlap. Port 2 sits at
// 0x1020 or at 0xFE002000. RunAccesses uses the same formula to find the addresses it counts, so
// the two cannot drift apart.
std::uint64_t Base(const PortSpec& spec, int index) {
  return spec.memory ? 0xFE000000u + 0x1000u * index : 0x1000u + 0x10u * index;
}

// ports == 1: a loopback plug; otherwise null-modem pairs (1-2, 3-4, ...).
std::string Registry(int ports, const PortSpec& spec) {
  std::string text;
  for (int index = 1; index <= ports; ++index) {
    test_support::PortKeys port(index, Prefix(index), DeviceIndex(index));
    // The second and third numbers also differ from port to port: port 1 gets 3 and 20, port 16
    // gets 18 and 35. With a stride of 4 the eight registers spread over 8 * 4 = 0x20 bytes, hence
    // the longer window in memory.
    port.Device("DeviceArrayIndex", 1)
        .At({static_cast<DWORD>(Base(spec, index)), static_cast<DWORD>(index + 2), static_cast<DWORD>(index + 19)})
        .Device("RegStride", spec.memory ? 4 : 1)
        .Device("IoLen", spec.memory ? 0x20 : 8)
        .Device("RxBufferSize", 0x4000)
        .Device("WaterMarker", spec.waterMarker);
    if (spec.shared) port.SharedIsr();
    port.HostText("Bus", spec.memory ? "memory" : "io").Host("Paced", spec.paced ? 1 : 0);
    // Odd ports pair with the next one and even ports with the one before: 3 gives 4, and 4 gives
    // 3. The count must be 1 or even, or the last port would name a peer that the text does not
    // define.
    const int peer = index % 2 == 1 ? index + 1 : index - 1;
    if (ports == 1) {
      port.Loopback();
    } else {
      port.NullModemTo(PortName(peer));
    }
    text += port.Text();
  }
  return text;
}

// Flow control follows the spec, so a paced run works without it, and the unpaced runs, which set
// handshake, rely on it to hold the sender back.
HANDLE OpenPort(int index, const PortSpec& spec, COMMTIMEOUTS timeouts) {
  test_support::LineSettings settings;
  settings.rtsCts = spec.handshake;
  return test_support::OpenPort(FileName(index), settings, &timeouts);
}

// The port whose writes arrive at this one. Under a loopback plug that is the port itself. The
// pairing must agree with the one in Registry, or the loss count would compare unrelated streams.
int PeerOf(int ports, int index) {
  if (ports == 1) return index;
  return index % 2 == 1 ? index + 1 : index - 1;
}

// Answers null after printing the reason, and callers turn that into exit status 1. The caller
// owns the system and closes its port handles before it goes out of scope.
std::unique_ptr<tools::HostSystem> Build(int ports, const PortSpec& spec) {
  std::string error;
  auto system = tools::HostSystem::FromRegistryText(Registry(ports, spec), &error);
  if (system == nullptr) std::fprintf(stderr, "cannot build the host: %s\n", error.c_str());
  return system;
}

// Paced full duplex: every port writes continuously and reads its peer's
// stream. Prints: min and median fraction of line rate, characters lost,
// CPU-s/s, context switches per delivered byte.
int RunPaced(int ports) {
  PortSpec spec;
  auto system = Build(ports, spec);
  if (!system) return 1;
  // A read ends when its buffer is full, after a 10 ms gap between bytes, or after 100 ms in all.
  // At line rate 100 ms brings about 1152 characters, well short of the 4096 asked for, so the
  // total limit is what ends a read in a steady stream. The zero write values set no limit on a
  // write.
  const COMMTIMEOUTS timeouts = {10, 0, 100, 0, 0};
  // Ports count from 1, so slot 0 stays unused here and in the counters below.
  std::vector<HANDLE> handles(ports + 1);
  for (int index = 1; index <= ports; ++index) handles[index] = OpenPort(index, spec, timeouts);

  // Writers and readers have separate flags because they stop at different times: the readers must
  // go on until the bytes already sent have arrived.
  std::atomic<bool> writing{true};
  std::atomic<bool> reading{true};
  std::atomic<bool> inWindow{false};
  // The vectors get their full size here and never grow, since atomics can be neither copied nor
  // moved. written and received run for the whole test and give the loss; windowed counts only the
  // measured window and divides the context switches.
  std::vector<std::atomic<std::uint64_t>> written(ports + 1), received(ports + 1), windowed(ports + 1);
  std::vector<std::thread> threads;
  for (int index = 1; index <= ports; ++index) {
    // index is captured by value because the loop moves on while the thread runs. Everything else
    // is captured by reference, which holds because the threads are joined before this function
    // returns.
    threads.emplace_back([&, index] {
      std::vector<BYTE> chunk(256);
      std::uint64_t sent = 0;
      while (writing) {
        // sent carries on from chunk to chunk, so the pattern does not restart at each write. Port
        // 1 sends 1, 8, 15 and so on, modulo 256.
        for (BYTE& b : chunk) b = static_cast<BYTE>(sent++ * 7 + index);
        DWORD n = 0;
        WriteFile(handles[index], chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr);
        // Adds what the call reports as written, not the size of the chunk, so a short write is
        // not later taken for lost characters.
        written[index] += n;
      }
    });
    threads.emplace_back([&, index] {
      // Reads the stream its peer writes.
      std::vector<BYTE> chunk(4096);
      while (reading) {
        DWORD n = 0;
        if (!ReadFile(handles[index], chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) break;
        received[index] += n;
        if (inWindow) windowed[index] += n;
      }
    });
  }
  // The lines' clocks (the two ends of a cable share one), for the time
  // they stood still waiting for interrupt work.
  std::vector<machine::uart16550::LineClock*> clocks;
  for (int index = 1; index <= ports; ++index) {
    machine::uart16550::LineClock* clock = &system->Model(PortName(index))->LineTime();
    // Each clock is kept once. Four ports on two cables give two clocks; adding a clock once per
    // port would double its held time.
    if (std::find(clocks.begin(), clocks.end(), clock) == clocks.end()) clocks.push_back(clock);
  }
  auto heldSoFar = [&] {
    double seconds = 0;
    for (auto* clock : clocks) seconds += std::chrono::duration<double>(clock->StatsSoFar().heldFor).count();
    return seconds;
  };
  // The rate is the characters each UART received in the window: a reader's
  // count moves by whole ReadFile returns, a tenth of a second at a time.
  auto charactersReceived = [&] {
    std::vector<std::uint64_t> counts(ports + 1);
    // On the machine, as every other look at its hardware.
    host::RunApplicationCall(0, 0, [&] {
      for (int index = 1; index <= ports; ++index) counts[index] = system->Model(PortName(index))->Counters().received;
    });
    return counts;
  };
  // Lets the streams reach a steady state first, so that opening the ports and starting the
  // threads stay out of the figures.
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
  // The readings nest: usage is taken first here and last at the end, and the character counts lie
  // closest to the window. Work done by the counting itself is thus charged to CPU time.
  const Usage before = Now();
  const double heldBefore = heldSoFar();
  const std::vector<std::uint64_t> charactersBefore = charactersReceived();
  // The rate is divided by the time measured from here, not by the nominal three seconds, because
  // a sleep can overrun. After 3.01 s a full line has carried about 34675 characters, which over a
  // nominal 3 s would show as 100.3%.
  const auto windowStart = Clock::now();
  inWindow = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
  inWindow = false;
  // The counts are read before the elapsed time, in the same order as at the start of the window,
  // where the clock was read after them.
  const std::vector<std::uint64_t> charactersAfter = charactersReceived();
  const double window = Since(windowStart);
  const Usage after = Now();
  // The mean share over the clocks. With two clocks held for 0.03 s and 0.09 s in a 3 s window
  // this gives 0.12 / (3 * 2) = 0.02, printed by the parent as 2.0%.
  const double held = (heldSoFar() - heldBefore) / (kWindowSeconds * clocks.size());
  writing = false;
  // Drain: what is still in flight arrives, then the readers stop.
  std::uint64_t total = 0;
  // Ends after five polls in a row that see no new byte, about half a second of silence; one
  // arrival starts the count again. The poll is as long as a read may last, so data held in an
  // unfinished read still has several polls in which to show up.
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::uint64_t now = 0;
    for (int index = 1; index <= ports; ++index) now += received[index];
    quiet = now == total ? quiet + 1 : 0;
    total = now;
  }
  reading = false;
  // After the join no thread touches the counters or the handles, so the sums below are final and
  // the ports can be closed.
  for (std::thread& thread : threads) thread.join();

  std::vector<double> fractions;
  std::uint64_t lost = 0;
  std::uint64_t windowBytes = 0;
  for (int index = 1; index <= ports; ++index) {
    // The share of line rate: 34560 characters in exactly 3 s give 34560 / (3 * 11520) = 1.0.
    fractions.push_back((charactersAfter[index] - charactersBefore[index]) / (window * kCharsPerSecond));
    windowBytes += windowed[index];
    const std::uint64_t sentToMe = written[PeerOf(ports, index)];
    // The counts are unsigned, so the difference is taken only when it is positive. A surplus at
    // one port does not offset a shortfall at another.
    if (sentToMe > received[index]) lost += sentToMe - received[index];
  }
  std::sort(fractions.begin(), fractions.end());
  for (int index = 1; index <= ports; ++index) CloseHandle(handles[index]);
  // PrintTable scans these six fields in this order, so a change here needs the same change there.
  // With an even number of ports the median is the upper of the two middle values: the third
  // smallest of four.
  std::printf("%.4f %.4f %llu %.3f %.2f %.4f\n", fractions.front(), fractions[fractions.size() / 2],
              static_cast<unsigned long long>(lost), (after.cpu - before.cpu) / kWindowSeconds,
              windowBytes ? static_cast<double>(after.switches - before.switches) / windowBytes : 0.0, held);
  return 0;
}

// One byte at a time from COM1 to COM2; prints median and p99 in
// microseconds and the floor.
int RunLatency(unsigned waterMarker) {
  PortSpec spec;
  spec.waterMarker = waterMarker;
  auto system = Build(2, spec);
  if (!system) return 1;
  // With the maximum value for both the interval and the multiplier, a read returns as soon as a
  // byte is there and waits at most the constant, 1000 ms. An ordinary interval timeout would add
  // its own wait to the latency.
  const COMMTIMEOUTS timeouts = {kMaxDword, kMaxDword, 1000, 0, 0};
  HANDLE from = OpenPort(1, spec, timeouts);
  HANDLE to = OpenPort(2, spec, timeouts);
  constexpr int kSamples = 300;
  std::vector<double> micros;
  for (int sample = 0; sample < kSamples + 20; ++sample) {
    BYTE out = static_cast<BYTE>(sample);
    BYTE in = 0;
    DWORD n = 0;
    const auto start = Clock::now();
    WriteFile(from, &out, 1, &n, nullptr);
    // The write has just set n to 1. It is cleared so that the test below speaks of the read
    // alone.
    n = 0;
    ReadFile(to, &in, 1, &n, nullptr);
    const double took = Since(start) * 1e6;
    // A read that timed out leaves n at 0 and gives no sample.
    if (sample >= 20 && n == 1) micros.push_back(took);  // the first ones warm up
  }
  CloseHandle(from);
  CloseHandle(to);
  if (micros.empty()) return 1;
  std::sort(micros.begin(), micros.end());
  const double charTime = 1e6 / kCharsPerSecond;
  // At trigger 1 the floor is one character time, 86.8 us. Above it a lone byte never reaches the
  // trigger, and the 16550 reports it only after four further character times of silence: 5 * 86.8
  // = 434.0 us.
  const double floor = charTime * (waterMarker > 1 ? 5 : 1);
  // With all 300 samples present these are the sorted entries 150 and 297.
  std::printf("%.1f %.1f %.1f\n", micros[micros.size() / 2], micros[micros.size() * 99 / 100], floor);
  return 0;
}

// Unpaced, full duplex through a null-modem pair with RTS/CTS; prints the
// slower direction's MB/s and whether every byte arrived intact.
int RunUnpaced() {
  PortSpec spec;
  spec.paced = false;
  spec.handshake = true;
  auto system = Build(2, spec);
  if (!system) return 1;
  // A read that gets nothing lasts 200 ms, so the twenty idle reads allowed below end a stalled
  // direction after about four seconds.
  const COMMTIMEOUTS timeouts = {50, 0, 200, 0, 0};
  HANDLE ends[2] = {OpenPort(1, spec, timeouts), OpenPort(2, spec, timeouts)};
  constexpr std::size_t kBytes = 1 << 20;
  const std::vector<BYTE> data = test_support::CountingPattern(kBytes, 3, 7);
  std::atomic<bool> intact{true};
  double seconds[2] = {0, 0};
  std::size_t got[2] = {0, 0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int side = 0; side < 2; ++side) {
    // A direction is numbered by its sending end: side writes at ends[side], and its reader
    // listens at ends[1 - side]. Slot 0 of got and seconds is therefore COM1 to COM2.
    threads.emplace_back([&, side] {
      DWORD n = 0;
      WriteFile(ends[side], data.data(), static_cast<DWORD>(kBytes), &n, nullptr);
    });
    threads.emplace_back([&, side] {
      std::vector<BYTE> chunk(16384);
      int idle = 0;
      // Each reader updates its own slot, and the main thread looks only after the join, so plain
      // integers are enough.
      std::size_t& received = got[side];
      while (received < kBytes && idle < 20) {
        DWORD n = 0;
        if (!ReadFile(ends[1 - side], chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) break;
        idle = n == 0 ? idle + 1 : 0;
        // The comparison stops at the end of the pattern. The last read may ask for more than is
        // still due, and surplus bytes must not be checked against memory past data.
        if (n != 0 && std::memcmp(chunk.data(), data.data() + received, std::min<std::size_t>(n, kBytes - received)))
          intact = false;
        received += n;
      }
      seconds[side] = Since(start);
    });
  }
  for (std::thread& thread : threads) thread.join();
  CloseHandle(ends[0]);
  CloseHandle(ends[1]);
  const double slower = std::min(got[0] / seconds[0], got[1] / seconds[1]) / 1e6;
  // LOST stands for a short count as well as for a wrong byte. The word has to fit the 15
  // characters that PrintTable scans.
  std::printf("%.3f %s\n", slower, intact && got[0] == kBytes && got[1] == kBytes ? "intact" : "LOST");
  return 0;
}

// In the default line mode a terminal holds input until a newline, and the test data contains
// none, so reads would never return. Raw mode also turns off echo and character translation.
void RawTerminal(int fd) {
  termios tio{};
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
}

// The same full-duplex transfer through a socat pty pair, for scale.
int RunSocat() {
  // The process id in the names keeps two runs at the same time from using each other's links.
  const std::string a = "/tmp/line-rate-bench-" + std::to_string(getpid()) + "-a";
  const std::string b = "/tmp/line-rate-bench-" + std::to_string(getpid()) + "-b";
  const pid_t socat = fork();
  if (socat == 0) {
    const std::string left = "pty,raw,echo=0,link=" + a;
    const std::string right = "pty,raw,echo=0,link=" + b;
    // The argument list is variadic, so its end must be a null of pointer type. If socat cannot be
    // started, _exit leaves the child without running the exit handlers or flushing the output
    // buffers it copied from the parent.
    execlp("socat", "socat", left.c_str(), right.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int fds[2] = {-1, -1};
  // socat makes the links once it runs.
  test_support::Eventually(
      [&] {
        // Each end is opened once and only a missing one is tried again. O_NOCTTY keeps the pty
        // from becoming this process's controlling terminal.
        if (fds[0] < 0) fds[0] = open(a.c_str(), O_RDWR | O_NOCTTY);
        if (fds[1] < 0) fds[1] = open(b.c_str(), O_RDWR | O_NOCTTY);
        return fds[0] >= 0 && fds[1] >= 0;
      },
      std::chrono::seconds(2), std::chrono::milliseconds(10));
  double slower = 0;
  if (fds[0] >= 0 && fds[1] >= 0) {
    RawTerminal(fds[0]);
    RawTerminal(fds[1]);
    constexpr std::size_t kBytes = 32 << 20;
    std::vector<char> data(kBytes, 'x');
    double rate[2] = {0, 0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int side = 0; side < 2; ++side) {
      threads.emplace_back([&, side] {
        for (std::size_t sent = 0; sent < kBytes;) {
          // write may take less than it is offered, so the loop goes on from the count it
          // returned.
          const ssize_t n = write(fds[side], data.data() + sent, std::min<std::size_t>(65536, kBytes - sent));
          if (n <= 0) break;
          sent += n;
        }
      });
      threads.emplace_back([&, side] {
        std::vector<char> chunk(65536);
        std::size_t received = 0;
        while (received < kBytes) {
          const ssize_t n = read(fds[1 - side], chunk.data(), chunk.size());
          if (n <= 0) break;
          received += n;
        }
        rate[side] = received / Since(start);
      });
    }
    for (std::thread& thread : threads) thread.join();
    slower = std::min(rate[0], rate[1]) / 1e6;
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  kill(socat, SIGTERM);
  waitpid(socat, nullptr, 0);
  std::printf("%.1f\n", slower);
  // If the links never appeared or a direction moved nothing, the rate stays 0 and the exit status
  // is 1. The line is printed either way, and the parent then shows a ratio of 0.
  return slower > 0 ? 0 : 1;
}

// Unpaced one way, COM1 to COM2: register accesses on each port's window
// per byte; prints per transmitted and per received byte.
int RunAccesses(bool shared, bool memory, std::size_t bytes) {
  PortSpec spec;
  spec.paced = false;
  spec.handshake = true;
  spec.shared = shared;
  spec.memory = memory;
  auto system = Build(2, spec);
  if (!system) return 1;
  const COMMTIMEOUTS timeouts = {50, 0, 200, 0, 0};
  HANDLE from = OpenPort(1, spec, timeouts);
  HANDLE to = OpenPort(2, spec, timeouts);
  machine::AccessRecorder& accesses = host::CurrentMachine().Accesses();
  // Reset after both ports are open, so the accesses that set up the UARTs do not count towards
  // the cost per byte.
  accesses.ResetCounts();
  const std::size_t kBytes = bytes;
  std::vector<BYTE> data(kBytes, 0x5A);
  std::size_t received = 0;
  std::thread reader([&] {
    std::vector<BYTE> chunk(8192);
    int idle = 0;
    while (received < kBytes && idle < 20) {
      DWORD n = 0;
      if (!ReadFile(to, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) break;
      idle = n == 0 ? idle + 1 : 0;
      received += n;
    }
  });
  DWORD n = 0;
  WriteFile(from, data.data(), static_cast<DWORD>(kBytes), &n, nullptr);
  reader.join();
  const machine::BusSpace space = memory ? machine::BusSpace::Memory : machine::BusSpace::Io;
  // Adds reads and writes over every address of one port's window, 8 on the I/O bus or 0x20 in
  // memory. The bus space and the base must match what Registry configured.
  auto windowCount = [&](int index) {
    std::uint64_t count = 0;
    const unsigned span = memory ? 0x20 : 8;
    for (unsigned offset = 0; offset < span; ++offset) {
      const machine::AccessCounts at = accesses.CountsAt(space, Base(spec, index) + offset);
      count += at.reads + at.writes;
    }
    return count;
  };
  // Taken before the handles close, so that closing adds nothing. Port 1 only sends and port 2
  // only receives, which is what separates the two costs: 524288 accesses at port 2 for 262144
  // bytes make 2.00 per received byte.
  const double perTx = static_cast<double>(windowCount(1)) / kBytes;
  const double perRx = received ? static_cast<double>(windowCount(2)) / received : 0;
  CloseHandle(from);
  CloseHandle(to);
  std::printf("%.2f %.2f\n", perRx, perTx);
  return 0;
}

// Runs this binary again with the arguments and environment; answers its
// one line of output, empty on failure.
std::string Child(const std::string& arguments, bool realtime) {
  char self[4096];
  // readlink does not terminate the string; the byte kept back here is for the terminator set
  // below.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  self[length] = '\0';
  // Written before the command, the variable is set for that one child and not for this process.
  // The quotes keep a path with spaces in one piece.
  const std::string command = std::string(realtime ? "" : "COMPORT_NO_REALTIME=1 ") + "'" + self + "' " +
                              arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[256] = "";
  // The result is kept until pclose has run, so the child is reaped whether or not it printed
  // anything.
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  if (!got) return {};
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The children run one after another, so no two rows compete for the processor. A child that gives
// no usable line costs only its own row.
void PrintTable() {
  std::printf("Paced 115200 8N1 full duplex, trigger 8, no flow control; %.1f s window after %.1f s warm-up\n",
              kWindowSeconds, kWarmUpSeconds);
  std::printf("(1 port: loopback plug; 4 and 16 ports: null-modem pairs; every port one stream;\n");
  std::printf("held: the share of the window a line's time stood still, waiting for interrupt work)\n\n");
  std::printf("%-6s %-9s %10s %10s %6s %8s %10s %7s\n", "ports", "sched", "rate min", "rate med", "lost", "CPU-s/s",
              "csw/byte", "held");
  for (int ports : {1, 4, 16}) {
    for (bool realtime : {true, false}) {
      const std::string out = Child("--paced " + std::to_string(ports), realtime);
      // All six fields must scan; an empty answer from Child gives fewer and prints the row as
      // failed.
      double min = 0, median = 0, cpu = 0, switches = 0, held = 0;
      unsigned long long lost = 0;
      const bool ok =
          std::sscanf(out.c_str(), "%lf %lf %llu %lf %lf %lf", &min, &median, &lost, &cpu, &switches, &held) == 6;
      if (!ok) {
        std::printf("%-6d %-9s  failed\n", ports, realtime ? "realtime" : "normal");
        continue;
      }
      std::printf("%-6d %-9s %9.2f%% %9.2f%% %6llu %8.3f %10.2f %6.1f%%\n", ports, realtime ? "realtime" : "normal",
                  min * 100, median * 100, lost, cpu, switches, held * 100);
    }
  }

  std::printf("\nOne-byte latency, COM1 -> COM2 at 115200 (300 samples; floor: one character time, plus the\n");
  std::printf("four-character timeout above trigger 1)\n\n");
  std::printf("%-8s %-9s %10s %10s %10s %8s %8s\n", "trigger", "sched", "median us", "p99 us", "floor us",
              "med/fl", "p99/fl");
  for (unsigned trigger : {1u, 8u}) {
    for (bool realtime : {true, false}) {
      const std::string out = Child("--latency " + std::to_string(trigger), realtime);
      double median = 0, p99 = 0, floor = 0;
      if (std::sscanf(out.c_str(), "%lf %lf %lf", &median, &p99, &floor) != 3) {
        std::printf("%-8u %-9s  failed\n", trigger, realtime ? "realtime" : "normal");
        continue;
      }
      // The last two columns are multiples of the floor: a median of 520.8 us over a floor of
      // 434.0 us shows as 1.20x.
      std::printf("%-8u %-9s %10.1f %10.1f %10.1f %7.2fx %7.2fx\n", trigger, realtime ? "realtime" : "normal",
                  median, p99, floor, median / floor, p99 / floor);
    }
  }

  std::printf("\nUnpaced full duplex, null-modem pair with RTS/CTS, 1 MiB each way (slower direction)\n\n");
  // These keep their zeros when a child prints nothing, so the lines below appear in any case, and
  // the ratio is guarded against a zero divisor.
  double stack = 0, socat = 0;
  char verdict[16] = "";
  const std::string stackOut = Child("--unpaced", true);
  const std::string socatOut = Child("--socat", true);
  std::sscanf(stackOut.c_str(), "%lf %15s", &stack, verdict);
  std::sscanf(socatOut.c_str(), "%lf", &socat);
  std::printf("%-34s %10.3f MB/s  %s\n", "whole stack", stack, verdict);
  std::printf("%-34s %10.1f MB/s\n", "socat pty pair (32 MiB)", socat);
  std::printf("%-34s %10.4f\n", "ratio", socat > 0 ? stack / socat : 0.0);

  std::printf("\nRegister accesses per byte, unpaced one way (floor: 2 per received byte; 1 per transmitted\n");
  std::printf("byte plus a few per FIFO load of 16)\n\n");
  std::printf("%-34s %10s %10s\n", "device class", "per rx B", "per tx B");
  const struct {
    const char* label;
    const char* arguments;
  } classes[] = {{"plain 16550, I/O ports", "--accesses plain io"},
                 {"plain 16550, memory x4", "--accesses plain memory"},
                 {"shared-interrupt, I/O ports", "--accesses shared io"},
                 {"shared-interrupt, memory x4", "--accesses shared memory"}};
  for (const auto& row : classes) {
    double rx = 0, tx = 0;
    // The string from Child is a temporary that lives until the end of the whole condition, so the
    // pointer is valid while sscanf reads it.
    if (std::sscanf(Child(row.arguments, true).c_str(), "%lf %lf", &rx, &tx) != 2) {
      std::printf("%-34s  failed\n", row.label);
      continue;
    }
    std::printf("%-34s %10.2f %10.2f\n", row.label, rx, tx);
  }
  // Takes three extra accesses per FIFO load: 1 + 3 / 16 = 1.1875, printed as 1.19.
  std::printf("%-34s %10.2f %10.2f\n", "floor", 2.0, 1.0 + 3.0 / 16);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // The modes serve as children of PrintTable, each answering with one line on standard output. An
  // unknown mode, or one without its argument, falls through to the full table.
  if (mode == "--paced" && argc > 2) return RunPaced(std::atoi(argv[2]));
  if (mode == "--latency" && argc > 2) return RunLatency(static_cast<unsigned>(std::atoi(argv[2])));
  if (mode == "--unpaced") return RunUnpaced();
  if (mode == "--socat") return RunSocat();
  if (mode == "--accesses" && argc > 3) {
    // A size of choice: callgrind runs of two sizes give the cost per byte.
    const std::size_t bytes = argc > 4 ? std::strtoul(argv[4], nullptr, 0) : std::size_t{256} << 10;
    // Only the exact words "shared" and "memory" switch these on; any other word selects the plain
    // device or the I/O bus.
    return RunAccesses(std::string(argv[2]) == "shared", std::string(argv[3]) == "memory", bytes);
  }
  PrintTable();
  return 0;
}
