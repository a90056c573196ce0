// The soak: four ports in two null-modem pairs (each pair a plain 16550 and
// the shared-interrupt variant), bytes streaming both ways on both pairs
// while a controller changes line settings at both ends together, purges,
// sends breaks, closes and reopens the handles and suspends and resumes the
// system, and another thread toggles DTR and RTS. Every 16-byte frame
// carries a sequence number and a checksum. The actions that change what is
// on the line run with the pair's writers held at a frame boundary and the
// line drained, so that a purge drops a number of bytes known exactly.
//
//   soak [seconds]   (default 600)
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/comm_api.h"
#include "tests/support/port_open.h"
#include "tests/support/registry_text.h"
#include "tests/support/wait.h"
#include "tools/host_system.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each direction of a pair has a writer and a reader thread; Run itself is the controller. It
// picks an action, parks the threads concerned with the pause flags of Direction, waits for their
// idle flags, acts, and lets them go through Release. The sent, received and purged counts tie
// this together: with the writers held, sent less the other two is what is still on the way. At
// the end the bytes must balance, no frame may be corrupt or out of order, missing frames must fit
// the purge allowance, and resident memory must stay within the margin.
constexpr std::size_t kFrame = 16;
constexpr long kResidentMarginKiB = 4096;

// The second number in statm is the resident page count: 1000 pages of 4096 bytes give 4000 KiB.
// If the file cannot be read the result is 0.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Two fixed bytes, the sequence number low byte first, eight bytes derived from it, then a
// checksum over bytes 2 to 13. The whole frame follows from the number, so Parse can rebuild it
// and compare. For number 1 the derived bytes start 37, 138, 239, 84, the last being 340 cut to a
// byte.
std::array<BYTE, kFrame> MakeFrame(std::uint32_t seq) {
  std::array<BYTE, kFrame> f{};
  f[0] = 0xA5;
  f[1] = 0x5A;
  for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<BYTE>(seq >> (8 * i));
  for (int i = 0; i < 8; ++i) f[6 + i] = static_cast<BYTE>(seq * 37 + i * 101);
  std::uint16_t sum = 0;
  for (int i = 2; i < 14; ++i) sum = static_cast<std::uint16_t>(sum * 31 + f[i]);
  f[14] = static_cast<BYTE>(sum);
  f[15] = static_cast<BYTE>(sum >> 8);
  return f;
}

bool WaitFor(const std::function<bool()>& done, int boundMs = 30000) {
  return test_support::Eventually(done, std::chrono::milliseconds(boundMs), std::chrono::milliseconds(2));
}

struct Settings {
  DWORD baud;
  BYTE parity;
  BYTE stopBits;
};
// Paced in real time, 9600 baud at most: the interrupt thread has 15
// character times (15 ms) to empty the FIFO, enough on a busy host.
constexpr Settings kSettings[] = {{9600, NOPARITY, ONESTOPBIT},  {9600, EVENPARITY, ONESTOPBIT},
                                  {4800, ODDPARITY, TWOSTOPBITS}, {9600, EVENPARITY, TWOSTOPBITS},
                                  {4800, NOPARITY, TWOSTOPBITS}};

bool Apply(HANDLE port, const Settings& s) {
  // The current state is read first so that the fields not set below keep their values.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) return false;
  dcb.BaudRate = s.baud;
  dcb.ByteSize = 8;
  dcb.Parity = s.parity;
  dcb.StopBits = s.stopBits;
  dcb.fParity = s.parity != NOPARITY;
  if (!SetCommState(port, &dcb)) return false;
  // A read with nothing to deliver returns after 50 ms, which lets Reader see its pause flag soon;
  // a write gives up after 2 s and Writer goes on with the rest of the frame.
  COMMTIMEOUTS timeouts{20, 0, 50, 0, 2000};
  return SetCommTimeouts(port, &timeouts);
}

// One direction of a pair: its writer, its reader and their counts.
struct Direction {
  std::string name;
  // Points at the pair's handle variable rather than holding a handle, so after a reopen the next
  // call picks up the new one.
  std::atomic<HANDLE>* from = nullptr;
  std::atomic<HANDLE>* to = nullptr;
  std::atomic<bool> writePause{false}, readPause{false};
  // The thread's answer to a pause. The controller clears it before it sets the pause flag, so a
  // true seen afterwards is not left over from an earlier pause.
  std::atomic<bool> writerIdle{false}, readerIdle{false};
  std::atomic<std::uint64_t> sent{0}, received{0}, purged{0}, breakBytes{0};
  std::atomic<std::uint64_t> framesSent{0}, framesGood{0}, framesLostAllowance{0};
  std::atomic<std::uint64_t> corrupt{0}, outOfOrder{0}, skippedInResync{0};
  std::atomic<bool> resync{false};
  // Reader's parser (reader thread only).
  std::vector<BYTE> pending;
  // Signed and wider than the sequence number, so that -1 lies below the first frame's 0.
  std::int64_t lastSeq = -1;

  // Exact only while the writer is held. Writer adds to sent after WriteFile returns, so a fast
  // reader can be ahead for a moment, and the unsigned difference then wraps to a huge value.
  std::uint64_t InFlight() const { return sent - received - purged; }

  // Takes whole frames from the front of what has gathered and keeps up to 15 bytes for the next
  // call. On a mismatch it moves on by one byte, not by a frame, to find the next boundary; one
  // damaged byte in an aligned frame therefore counts as 16 in corrupt, not as 1.
  void Parse(const BYTE* data, std::size_t n) {
    pending.insert(pending.end(), data, data + n);
    std::size_t at = 0;
    while (pending.size() - at >= kFrame) {
      std::uint32_t seq = 0;
      for (int i = 0; i < 4; ++i) seq |= std::uint32_t{pending[at + 2 + i]} << (8 * i);
      const auto want = MakeFrame(seq);
      if (!std::equal(want.begin(), want.end(), pending.begin() + static_cast<std::ptrdiff_t>(at))) {
        // Out of step: only a purge may have put us here.
        if (resync) {
          ++skippedInResync;
        } else {
          ++corrupt;
        }
        ++at;
        continue;
      }
      resync = false;
      // Catches repeated and late frames. A gap in the numbers is not counted here; it shows as
      // framesSent less framesGood in Run.
      if (static_cast<std::int64_t>(seq) <= lastSeq) ++outOfOrder;
      lastSeq = seq;
      ++framesGood;
      at += kFrame;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

struct Pair {
  int a = 0, b = 0;
  std::atomic<HANDLE> ha{INVALID_HANDLE_VALUE}, hb{INVALID_HANDLE_VALUE};
  std::shared_mutex handles;  // exclusive while the handles are replaced
  Direction ab, ba;
  // Index of the settings both ends have now; Reopen applies them again to the new handles.
  std::size_t settings = 0;
};

HANDLE OpenPort(int index) {
  return CreateFile(test_support::PortFileName(index).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    0, nullptr);
}

// COM1 and COM2 at their standard places, COM3 and COM4 beside them; COM2
// and COM4 are the shared-interrupt variant.
std::string Registry() {
  struct Place {
    int index;
    test_support::Placement at;
    bool variant;
    int peer;
  };
  const Place places[] = {{1, test_support::StandardPlacement(1), false, 2},
                          {2, test_support::StandardPlacement(2), true, 1},
                          {3, {0x3E8, 5, 0x15}, false, 4},
                          {4, {0x2E8, 7, 0x17}, true, 3}};
  std::string text;
  for (const Place& p : places) {
    test_support::PortKeys port(p.index);
    port.At(p.at).Device("WaterMarker", 1);
    if (p.variant) port.SharedIsr();
    port.NullModemTo("COM" + std::to_string(p.peer)).Host("Paced", 1);
    text += port.Text();
  }
  return text;
}

class Soak {
 public:
  explicit Soak(int seconds) : seconds_(seconds) {}
  int Run();

 private:
  void Writer(Direction& d);
  void Reader(Direction& d);
  void ModemToggler();
  bool Quiesce(Pair& p);
  void Release(Pair& p);
  bool Purge(Pair& p, Direction& d);
  bool Break(Pair& p, Direction& d);
  bool Reopen(Pair& p);
  bool ChangeSettings(Pair& p);
  bool SuspendAndResume();
  // A recorded failure ends the controller's loop and makes the verdict FAILED.
  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> hold(failuresLock_);
    failures_.push_back(what);
  }

  const int seconds_;
  std::unique_ptr<tools::HostSystem> system_;
  std::array<Pair, 2> pairs_;
  std::atomic<bool> stop_{false};
  std::mutex failuresLock_;
  std::vector<std::string> failures_;
  // Touched by the controller thread only, hence not atomic, unlike the toggler's count below.
  std::uint64_t settingsChanges_ = 0, purges_ = 0, breaks_ = 0, reopens_ = 0, suspends_ = 0;
  std::atomic<std::uint64_t> modemToggles_{0};
  std::string lastAction_ = "none";  // controller thread only
};

void Soak::Writer(Direction& d) {
  std::uint32_t seq = 0;
  while (!stop_) {
    if (d.writePause) {
      d.writerIdle = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    d.writerIdle = false;
    const auto frame = MakeFrame(seq);
    std::size_t done = 0;
    // A frame is finished before the writer holds.
    while (done < kFrame && !stop_) {
      DWORD n = 0;
      WriteFile(d.from->load(), frame.data() + done, static_cast<DWORD>(kFrame - done), &n, nullptr);
      // A write may take part of the frame: after 10 bytes the next pass sends the remaining 6.
      done += n;
      d.sent += n;
    }
    ++seq;
    ++d.framesSent;
  }
}

void Soak::Reader(Direction& d) {
  std::vector<BYTE> buffer(512);
  while (!stop_) {
    if (d.readPause) {
      d.readerIdle = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    d.readerIdle = false;
    DWORD n = 0;
    if (ReadFile(d.to->load(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0) {
      // Added before Parse runs, so the line can look drained while the last bytes are still being
      // parsed. Whoever touches pending from outside must therefore wait for readerIdle as well.
      d.received += n;
      d.Parse(buffer.data(), n);
    }
  }
}

void Soak::ModemToggler() {
  std::mt19937 random(7);
  const DWORD functions[] = {CLRDTR, SETDTR, CLRRTS, SETRTS};
  while (!stop_) {
    Pair& p = pairs_[random() % 2];
    {
      // Keeps Reopen from closing the handle between its load and the call.
      std::shared_lock<std::shared_mutex> hold(p.handles);
      EscapeCommFunction((random() % 2 ? p.ha : p.hb).load(), functions[random() % 4]);
    }
    ++modemToggles_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (Pair& p : pairs_) {
    std::shared_lock<std::shared_mutex> hold(p.handles);
    for (HANDLE h : {p.ha.load(), p.hb.load()}) {
      EscapeCommFunction(h, SETDTR);
      EscapeCommFunction(h, SETRTS);
    }
  }
}

// The pair's writers held at a frame boundary and everything sent received.
bool Soak::Quiesce(Pair& p) {
  for (Direction* d : {&p.ab, &p.ba}) {
    d->writerIdle = false;
    d->writePause = true;
  }
  for (Direction* d : {&p.ab, &p.ba}) {
    // The writer's answer comes first because sent is final only then. The readers keep running,
    // as they are what empties the line; a byte lost on the way keeps the difference above 0 until
    // the wait runs out, and that is the failure reported.
    if (!WaitFor([&] { return d->writerIdle.load(); }) || !WaitFor([&] { return d->InFlight() == 0; })) {
      Fail(d->name + ": the line did not drain (" + std::to_string(d->InFlight()) + " bytes in flight; the action " +
           "before: " + lastAction_ + ")");
      return false;
    }
  }
  return true;
}

// Clears the flags of both directions whichever were set, so an action may park only the threads
// it needs.
void Soak::Release(Pair& p) {
  for (Direction* d : {&p.ab, &p.ba}) {
    d->readPause = false;
    d->writePause = false;
  }
}

// Needs a quiesced pair. It parks the reader of d and lets only that writer run until at least 100
// bytes wait in the receiver, then holds the writer again and purges. If the 100 bytes do not come
// within 10 s it goes on with what there is.
bool Soak::Purge(Pair& p, Direction& d) {
  d.readerIdle = false;
  d.readPause = true;
  if (!WaitFor([&] { return d.readerIdle.load(); })) return false;
  d.writePause = false;
  COMSTAT status{};
  DWORD errors = 0;
  WaitFor([&] { return ClearCommError(d.to->load(), &errors, &status) && status.cbInQue >= 100; }, 10000);
  d.writerIdle = false;
  d.writePause = true;
  if (!WaitFor([&] { return d.writerIdle.load(); })) return false;
  // Everything sent is in the receiver's ring now: the purge drops exactly that.
  const std::uint64_t inFlight = d.InFlight();
  // The writer can be idle while its last bytes are still on the line. Purging then would let them
  // arrive afterwards as received although already counted as purged.
  if (!WaitFor([&] { return ClearCommError(d.to->load(), &errors, &status) && status.cbInQue == inFlight; })) {
    Fail(d.name + ": the ring did not fill to what was sent");
    return false;
  }
  d.resync = true;
  PurgeComm(d.to->load(), PURGE_RXCLEAR);
  // Counting the dropped bytes brings InFlight back to 0, without which the next Quiesce could not
  // succeed.
  d.purged += inFlight;
  // With 112 bytes dropped this allows 112 / 16 + 2 = 9 missing frames.
  d.framesLostAllowance += inFlight / kFrame + 2;
  d.pending.clear();  // the reader is held: its partial frame went with the purge
  ++purges_;
  Release(p);
  return true;
}

// The reader is parked so that what the break leaves in the receiver never reaches Parse.
bool Soak::Break(Pair& p, Direction& d) {
  d.readerIdle = false;
  d.readPause = true;
  if (!WaitFor([&] { return d.readerIdle.load(); })) return false;
  SetCommBreak(d.from->load());
  // Far longer than one character at the slowest setting: 12 bits at 4800 baud take 2.5 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ClearCommBreak(d.from->load());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // What the break put into the receiver is not data.
  COMSTAT status{};
  DWORD errors = 0;
  ClearCommError(d.to->load(), &errors, &status);
  PurgeComm(d.to->load(), PURGE_RXCLEAR);
  // Kept out of received and purged: these bytes were never in sent, and adding them would upset
  // the balance.
  d.breakBytes += status.cbInQue;
  ++breaks_;
  Release(p);
  return true;
}

bool Soak::Reopen(Pair& p) {
  for (Direction* d : {&p.ab, &p.ba}) {
    d->readerIdle = false;
    d->readPause = true;
  }
  for (Direction* d : {&p.ab, &p.ba}) {
    if (!WaitFor([&] { return d->readerIdle.load(); })) return false;
  }
  // The lock shuts out the toggler only. Writers and readers do not take it; they are held by
  // their pause flags, the writers since Quiesce.
  std::unique_lock<std::shared_mutex> hold(p.handles);
  CloseHandle(p.ha.load());
  CloseHandle(p.hb.load());
  p.ha = OpenPort(p.a);
  p.hb = OpenPort(p.b);
  if (p.ha.load() == INVALID_HANDLE_VALUE || p.hb.load() == INVALID_HANDLE_VALUE ||
      !Apply(p.ha.load(), kSettings[p.settings]) || !Apply(p.hb.load(), kSettings[p.settings])) {
    Fail("COM" + std::to_string(p.a) + "/COM" + std::to_string(p.b) + ": reopening failed");
    return false;
  }
  ++reopens_;
  hold.unlock();
  Release(p);
  return true;
}

// Between the two Apply calls the ends disagree, so the line must be drained and the writers held.
// A shared lock is enough, as the handles are used but not replaced.
bool Soak::ChangeSettings(Pair& p) {
  p.settings = (p.settings + 1) % std::size(kSettings);
  std::shared_lock<std::shared_mutex> hold(p.handles);
  if (!Apply(p.ha.load(), kSettings[p.settings]) || !Apply(p.hb.load(), kSettings[p.settings])) {
    Fail("COM" + std::to_string(p.a) + ": settings refused");
    return false;
  }
  ++settingsChanges_;
  Release(p);
  return true;
}

// Suspending affects the whole system, so both pairs are quiet before it and neither is released
// until the resume is done.
bool Soak::SuspendAndResume() {
  for (Pair& p : pairs_) {
    if (!Quiesce(p)) return false;
  }
  system_->Devices().SuspendSystem();
  system_->Devices().ResumeSystem();
  ++suspends_;
  for (Pair& p : pairs_) Release(p);
  return true;
}

// Returns 0 for a clean soak, 1 for a failed one and 2 when the system or its ports cannot be set
// up.
int Soak::Run() {
  std::string error;
  system_ = tools::HostSystem::FromRegistryText(Registry(), &error, nullptr, "soak registry");
  if (system_ == nullptr) {
    std::fprintf(stderr, "soak: %s\n", error.c_str());
    return 2;
  }
  for (int i = 0; i < 2; ++i) {
    Pair& p = pairs_[i];
    p.a = 2 * i + 1;
    p.b = 2 * i + 2;
    p.ha = OpenPort(p.a);
    p.hb = OpenPort(p.b);
    if (p.ha.load() == INVALID_HANDLE_VALUE || p.hb.load() == INVALID_HANDLE_VALUE || !Apply(p.ha, kSettings[0]) ||
        !Apply(p.hb, kSettings[0])) {
      std::fprintf(stderr, "soak: COM%d/COM%d cannot be opened and set\n", p.a, p.b);
      return 2;
    }
    p.ab.name = "COM" + std::to_string(p.a) + "->COM" + std::to_string(p.b);
    p.ab.from = &p.ha;
    p.ab.to = &p.hb;
    p.ba.name = "COM" + std::to_string(p.b) + "->COM" + std::to_string(p.a);
    p.ba.from = &p.hb;
    p.ba.to = &p.ha;
  }
  std::vector<std::thread> threads;
  for (Pair& p : pairs_) {
    for (Direction* d : {&p.ab, &p.ba}) {
      threads.emplace_back([this, d] { Writer(*d); });
      threads.emplace_back([this, d] { Reader(*d); });
    }
  }
  threads.emplace_back([this] { ModemToggler(); });

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds_);
  // Memory growth is measured from here, so what is allocated earlier does not count: 60 s into a
  // run of 600 s, 30 s into one of 60 s.
  const auto reference = start + std::chrono::seconds(std::min(60, seconds_ / 2));
  long referenceKiB = -1;
  std::mt19937 random(11);
  while (Clock::now() < end && failures_.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (referenceKiB < 0 && Clock::now() >= reference) referenceKiB = ResidentKiB();
    const unsigned action = random() % 6;
    static const char* const kActions[] = {"settings", "purge", "break", "reopen", "quiet", "suspend"};
    if (action == 5) {
      SuspendAndResume();
      lastAction_ = "suspend";
      continue;
    }
    Pair& p = pairs_[random() % 2];
    Direction& d = random() % 2 ? p.ab : p.ba;
    if (!Quiesce(p)) break;
    // Set only after Quiesce, so that a failure to drain names the action before this one.
    lastAction_ = std::string(kActions[action]) + " on " + d.name;
    switch (action) {
      case 0: ChangeSettings(p); break;
      case 1: Purge(p, d); break;
      case 2: Break(p, d); break;
      case 3: Reopen(p); break;
      default: Release(p); break;  // a moment of quiet, then on
    }
  }
  // The last bytes in: hold the writers and drain.
  for (Pair& p : pairs_) Quiesce(p);
  const long endKiB = ResidentKiB();
  // The loop ended before the reference point; comparing the end with itself lets the memory check
  // pass.
  if (referenceKiB < 0) referenceKiB = endKiB;
  // Comes after the drain, because Writer leaves even a half-sent frame once it sees this flag.
  stop_ = true;
  for (std::thread& t : threads) t.join();

  std::printf("%-12s %10s %10s %8s %8s %9s %8s %8s %8s %8s\n", "direction", "sent", "received", "purged", "frames",
              "lost(ok)", "corrupt", "reorder", "breakB", "overrun");
  bool good = failures_.empty();
  for (Pair& p : pairs_) {
    for (Direction* d : {&p.ab, &p.ba}) {
      const std::uint64_t lost = d->framesSent - d->framesGood;
      const int receiver = d == &p.ab ? p.b : p.a;
      // Overruns belong to the receiving port. They are printed but do not decide the verdict by
      // themselves.
      const auto overruns = system_->Model("COM" + std::to_string(receiver))->Counters().overruns;
      std::printf("%-12s %10llu %10llu %8llu %8llu %9llu %8llu %8llu %8llu %8llu\n", d->name.c_str(),
                  static_cast<unsigned long long>(d->sent.load()), static_cast<unsigned long long>(d->received.load()),
                  static_cast<unsigned long long>(d->purged.load()),
                  static_cast<unsigned long long>(d->framesGood.load()), static_cast<unsigned long long>(lost),
                  static_cast<unsigned long long>(d->corrupt.load()),
                  static_cast<unsigned long long>(d->outOfOrder.load()),
                  static_cast<unsigned long long>(d->breakBytes.load()), static_cast<unsigned long long>(overruns));
      if (d->received + d->purged != d->sent) good = false;
      // After one purge of 7 frames, for example, lost is 7 and the allowance 9.
      if (d->corrupt != 0 || d->outOfOrder != 0 || lost > d->framesLostAllowance) good = false;
    }
  }
  std::printf("actions: %llu settings changes, %llu purges, %llu breaks, %llu reopens, %llu suspends, %llu modem "
              "toggles\n",
              static_cast<unsigned long long>(settingsChanges_), static_cast<unsigned long long>(purges_),
              static_cast<unsigned long long>(breaks_), static_cast<unsigned long long>(reopens_),
              static_cast<unsigned long long>(suspends_), static_cast<unsigned long long>(modemToggles_.load()));
  std::printf("resident memory: %ld KiB at the reference point, %ld KiB at the end (margin %ld KiB)\n", referenceKiB,
              endKiB, kResidentMarginKiB);
  if (endKiB > referenceKiB + kResidentMarginKiB) good = false;
  for (const std::string& failure : failures_) std::printf("failure: %s\n", failure.c_str());
  for (Pair& p : pairs_) {
    CloseHandle(p.ha.load());
    CloseHandle(p.hb.load());
  }
  system_.reset();
  std::printf("%s\n", good ? "soak: nothing lost, duplicated or reordered" : "soak: FAILED");
  return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  // A missing, zero, negative or non-numeric argument gives the default of 600 s.
  return Soak(seconds > 0 ? seconds : 600).Run();
}
