#include "tests/sim/scenario.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include "devmgr/comm_api.h"
#include "machine/clock.h"
#include "machine/fibers.h"
#include "machine/run_trace.h"
#include "machine/sim_choices.h"
#include "machine/uart16550/line_observer.h"
#include "machine/uart16550/vcd_trace.h"
#include "platform/host/host_kernel.h"
#include "platform/host/resources.h"
#include "platform/kernel.h"
#include "tests/support/port_open.h"
#include "tests/support/registry_text.h"
#include "tools/host_system.h"

namespace sim {
namespace {

constexpr DWORD kBaud = 115200;
// What a purge with PURGE_TXCLEAR may drop of bytes a write already counted:
// the FIFO and the holding register.
constexpr std::size_t kDroppable = 17;
// How long past its own timeout a call may take: the tick's granularity and
// the character under way.
constexpr DWORD kSlackMs = 10;
// A control call (settings, purge, break, power, open, close) never waits
// for the line longer than this.
constexpr DWORD kControlBoundMs = 200;
// The whole run, in the machine's time: a stream still going then has stalled.
constexpr DWORD kRunBoundMs = 30000;

// Read and write timeouts of the streams: a slow reader of small pieces,
// and writes that finish long before their bound unless the flow stalls.
constexpr DWORD kReadInterval = 20;
constexpr DWORD kReadConstant = 50;
constexpr DWORD kWriteMultiplier = 10;
constexpr DWORD kWriteConstant = 500;

const std::vector<Scenario> kScenarios = {
    {"rtscts", "COM1 and COM2 stream both ways under RTS/CTS to slow readers; COM3 churns", Flow::kRtsCts, 1024, false, 256,
     32, 4, 1900, 64, 0, 0, false, 3, nullptr},
    // Readers at the interrupt thread's priority, that stop the peer at a
    // few bytes in the ring: a reader may run between two steps of the
    // interrupt thread's flow control, as on a second core.
    {"xonxoff", "COM1 and COM2 stream both ways under XON/XOFF, stopping the peer at 8 bytes, to readers at the "
                "interrupt thread's priority; COM3 churns",
     Flow::kXonXoff, 1024, false, 256, 256, 0, 2040, 4, 159, 0, false, 3, nullptr},
    {"xonxoff-slow", "COM1 and COM2 stream both ways under XON/XOFF to slow readers; COM3 churns", Flow::kXonXoff,
     1024, false, 256, 32, 4, 1900, 64, 0, 0, false, 3, nullptr},
    // One way, so that the receiving port's transmitter is free for its XON
    // at once. The peer is stopped at 18 bytes, more than its FIFO and shift
    // register hold: once stopped, nothing it still sends stops it again.
    {"xonxoff-oneway", "COM1 streams to COM2 under XON/XOFF, stopping it at 18 bytes, to a reader at the interrupt "
                       "thread's priority that pauses 2 ms between reads; COM3 churns",
     Flow::kXonXoff, 2048, true, 256, 256, 2, 2030, 4, 159, 0, false, 3, nullptr},
    {"txabort", "COM1's writes to COM2 are aborted by a purge from a second thread, under RTS/CTS, no write "
                "starting while a purge runs; COM3 churns",
     Flow::kRtsCts, 1536, false, 512, 32, 4, 1900, 64, 0, 7, true, 2, nullptr},
    {"txabort-straddle", "as txabort, with writes starting while a purge runs", Flow::kRtsCts, 1536, false, 512, 32,
     4, 1900, 64, 0, 7, false, 2, nullptr},
    // About 100 ms of line time at 115200: the rate the simulator is measured at.
    {"duplex", "COM1 and COM2 stream 1150 bytes both ways under RTS/CTS to readers that keep up", Flow::kRtsCts, 1150,
     false, 256, 256, 0, 1900, 64, 0, 0, false, 0, nullptr},
    // As duplex over a noisy cable at even parity (11 bits a character, some
    // 12650 bits each way): rates at which a run meets a handful of faults.
    {"noisy-ber", "as duplex, with bit errors on the cable", Flow::kRtsCts, 1150, false, 256, 256, 0, 1900, 64, 0, 0,
     false, 0, nullptr, Noise{4e-4, 0, 0, 0, 0, 7}},
    {"noisy-drop", "as duplex, with characters lost on the cable", Flow::kRtsCts, 1150, false, 256, 256, 0, 1900, 64,
     0, 0, false, 0, nullptr, Noise{0, 4e-3, 0, 0, 0, 7}},
    {"noisy-break", "as duplex, with spurious breaks in place of characters", Flow::kRtsCts, 1150, false, 256, 256, 0,
     1900, 64, 0, 0, false, 0, nullptr, Noise{0, 0, 0, 4e-3, 0, 7}},
    {"noisy-glitch", "as duplex, with modem inputs that pulse", Flow::kRtsCts, 1150, false, 256, 256, 0, 1900, 64, 0,
     0, false, 0, nullptr, Noise{0, 0, 0, 0, 4e-3, 7}},
    {"noisy-all", "as duplex, with bit errors, lost characters, overruns, breaks and modem glitches at once",
     Flow::kRtsCts, 1150, false, 256, 256, 0, 1900, 64, 0, 0, false, 0, nullptr,
     Noise{2e-4, 2e-3, 2e-3, 2e-3, 2e-3, 7}},
};

// The receive errors a noisy line may cause, and that a clean one may not.
constexpr DWORD kLineErrors = CE_FRAME | CE_RXPARITY | CE_BREAK;
// How far past what had been drained when an error was reported the
// character it reports may still come: the receive FIFO's worth (an overrun
// is seen at once, the characters ahead of the lost one come after).
constexpr std::size_t kFifoBytes = 16;

// How far apart the stream that came and the one written may run: lost
// bytes ahead of extra ones, and the other way round.
constexpr std::size_t kAlignLosses = 160;
constexpr std::size_t kAlignExtras = 32;

// One difference between a stream that came and the one written, at byte
// `at` of what came.
struct StreamEdit {
  enum Kind : std::uint8_t { kChanged, kLost, kExtra } kind;
  std::size_t at;
};

// The fewest differences that turn `expected` into `got` (an edit distance
// in a band): a changed byte or a lost one costs 1, an extra one 2, since
// the line changes and loses characters but never makes one up. False when
// the two run further apart than the band.
bool AlignStream(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& expected,
                 std::vector<StreamEdit>* edits) {
  const std::size_t rows = got.size() + 1;
  const std::size_t width = kAlignLosses + kAlignExtras + 1;
  // Cell (i, k) stands for j = i + k - kAlignExtras bytes of `expected`.
  constexpr std::uint32_t kFar = 0x3FFFFFFF;
  std::vector<std::uint32_t> cost(rows * width, kFar);
  std::vector<std::uint8_t> step(rows * width, 0);  // 1 match/change, 2 lost, 3 extra
  auto column = [&](std::size_t i, std::size_t j, std::size_t* k) {
    if (j + kAlignExtras < i || j > i + kAlignLosses) return false;
    *k = j + kAlignExtras - i;
    return true;
  };
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t k = 0; k < width; ++k) {
      if (i + k < kAlignExtras) continue;
      const std::size_t j = i + k - kAlignExtras;
      if (j > expected.size()) break;
      std::uint32_t best = i == 0 && j == 0 ? 0 : kFar;
      std::uint8_t how = 0;
      std::size_t from = 0;
      if (i > 0 && j > 0 && column(i - 1, j - 1, &from) && cost[(i - 1) * width + from] < kFar) {
        const std::uint32_t c = cost[(i - 1) * width + from] + (got[i - 1] == expected[j - 1] ? 0 : 1);
        if (c < best) best = c, how = 1;
      }
      if (j > 0 && column(i, j - 1, &from) && cost[i * width + from] < kFar) {
        const std::uint32_t c = cost[i * width + from] + 1;
        if (c < best) best = c, how = 2;
      }
      if (i > 0 && column(i - 1, j, &from) && cost[(i - 1) * width + from] < kFar) {
        const std::uint32_t c = cost[(i - 1) * width + from] + 2;
        if (c < best) best = c, how = 3;
      }
      cost[i * width + k] = best;
      step[i * width + k] = how;
    }
  }
  std::size_t i = got.size();
  std::size_t j = expected.size();
  std::size_t k = 0;
  if (!column(i, j, &k) || cost[i * width + k] >= kFar) return false;
  edits->clear();
  while (i > 0 || j > 0) {
    column(i, j, &k);
    switch (step[i * width + k]) {
      case 1:
        --i, --j;
        if (got[i] != expected[j]) edits->push_back({StreamEdit::kChanged, i});
        break;
      case 2:
        --j;
        edits->push_back({StreamEdit::kLost, i});
        break;
      default:
        --i;
        edits->push_back({StreamEdit::kExtra, i});
        break;
    }
  }
  std::reverse(edits->begin(), edits->end());
  return true;
}

// The cable's faults as a host key's values.
std::string NoiseValues(const Noise& noise) {
  if (!noise.Any()) return "";
  std::string text;
  const std::pair<const char*, double> rates[] = {{"BitErrorRate", noise.bitErrorRate},
                                                  {"DropRate", noise.dropRate},
                                                  {"OverrunRate", noise.overrunRate},
                                                  {"BreakRate", noise.breakRate},
                                                  {"GlitchRate", noise.glitchRate}};
  for (const auto& [name, rate] : rates) {
    if (rate <= 0) continue;
    char line[64];
    std::snprintf(line, sizeof line, "\"%s\"=\"%.6g\"\n", name, rate);
    text += line;
  }
  return text + test_support::DwordValue("FaultSeed", noise.seed);
}

std::string Registry(const Scenario& scenario) {
  std::string text;
  for (int index = 1; index <= 2; ++index) {
    text += test_support::PlainPortText(index, "",
                                        "\"Paced\"=dword:2\n\"Line\"=\"null-modem\"\n\"Peer\"=\"COM" +
                                            std::to_string(3 - index) + "\"\n" + NoiseValues(scenario.noise));
    text += "\n";
  }
  text += test_support::DeviceKeyHeader(3) + "\"Prefix\"=\"COM\"\n" + test_support::DwordValue("Index", 3) +
          test_support::DwordValue("DeviceArrayIndex", 3) + test_support::DwordValue("IoBase", 0x3E8) +
          test_support::DwordValue("Irq", 5) + test_support::DwordValue("SysIntr", 0x15);
  text += test_support::HostKeyHeader(3) + "\"Paced\"=dword:2\n\"Line\"=\"loopback\"\n";
  return text;
}

// A platform thread running `body`; the virtual clock sees its waits.
class Thread {
 public:
  // `priority` 0: the platform's default.
  explicit Thread(std::function<void()> body, int priority = 0)
      : body_(std::make_unique<std::function<void()>>(std::move(body))) {
    constexpr DWORD kCreateSuspended = 4;
    handle_ = kernel::CreateThread(&Thread::Start, body_.get(), priority != 0 ? kCreateSuspended : 0);
    if (handle_ != nullptr && priority != 0) {
      kernel::SetThreadPriority(handle_, priority);
      kernel::ResumeThread(handle_);
    }
  }
  ~Thread() { Wait(INFINITE); }
  bool Started() const { return handle_ != nullptr; }
  // True when it ended within `ms`.
  bool Wait(DWORD ms) {
    if (handle_ == nullptr) return true;
    if (kernel::WaitForObject(handle_, ms) != 0) return false;
    kernel::CloseHandle(handle_);
    handle_ = nullptr;
    return true;
  }

 private:
  static DWORD Start(void* body) {
    (*static_cast<std::function<void()>*>(body))();
    return 0;
  }
  std::unique_ptr<std::function<void()>> body_;
  HANDLE handle_ = nullptr;
};

// The broken invariants, from any thread of the run.
class Failures {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::move(lines_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs `call` and checks that it returned within `boundMs` of the machine's time.
template <class Call>
auto Bounded(Failures& failures, const std::string& what, DWORD boundMs, Call call) {
  const DWORD start = kernel::GetTickCount();
  auto result = call();
  const DWORD took = kernel::GetTickCount() - start;
  if (took > boundMs) {
    failures.Add(what + " took " + std::to_string(took) + " ms, over its bound of " + std::to_string(boundMs) +
                 " ms");
  }
  return result;
}

struct Direction {
  const char* name;
  HANDLE from = INVALID_HANDLE_VALUE;
  HANDLE to = INVALID_HANDLE_VALUE;
  std::size_t bytes = 0;
  std::size_t chunk = 0;
  bool aborted = false;  // its writes may be aborted
  std::vector<std::size_t> written;  // per chunk, as WriteFile reported
  std::vector<BYTE> received;
  DWORD errors = 0;  // ClearCommError's, on the receiving port
  std::atomic<bool> writerDone{false};
  // Over a noisy cable: bytes may be lost, changed or extra, so the reader
  // goes on until the line is quiet, and each error is kept with where in
  // the stream it was told.
  bool noisy = false;
  std::vector<ToldError> reports;  // the ones that told an error
  std::size_t drainedAtLastReport = 0;
};

// Held around each abort, and around each write's start and end where the
// scenario wants no write to start while an abort runs.
struct AbortGate {
  kernel::Lock lock;
  bool used = false;
  bool writing = false;  // guarded by lock
};

void WriteChunks(Direction& d, Failures& failures, AbortGate* gate = nullptr) {
  for (std::size_t i = 0; i * d.chunk < d.bytes; ++i) {
    if (gate != nullptr && gate->used) {
      kernel::EnterLock(&gate->lock);
      gate->writing = true;
      kernel::LeaveLock(&gate->lock);
    }
    const std::size_t length = std::min(d.chunk, d.bytes - i * d.chunk);
    std::vector<BYTE> data(length);
    for (std::size_t j = 0; j < length; ++j) data[j] = ChunkByte(i, j);
    DWORD written = 0;
    const DWORD bound = kWriteConstant + kWriteMultiplier * static_cast<DWORD>(length) + kSlackMs;
    const BOOL ok = Bounded(failures, std::string(d.name) + " write", bound, [&] {
      return WriteFile(d.from, data.data(), static_cast<DWORD>(length), &written, nullptr);
    });
    if (!ok) failures.Add(std::string(d.name) + " write failed with error " + std::to_string(GetLastError()));
    if (written > length) failures.Add(std::string(d.name) + " write reported more than it was given");
    if (!d.aborted && written < length) {
      failures.Add(std::string(d.name) + " write of chunk " + std::to_string(i) + " sent " + std::to_string(written) +
                   " of " + std::to_string(length) + " bytes before its timeout: the flow stalled");
    }
    if (gate != nullptr && gate->used) {
      kernel::EnterLock(&gate->lock);
      gate->writing = false;
      kernel::LeaveLock(&gate->lock);
    }
    d.written.push_back(written);
  }
  d.writerDone.store(true);
}

void ReadAll(Direction& d, unsigned pieceBytes, unsigned pauseMs, Failures& failures) {
  std::vector<BYTE> piece(pieceBytes);
  const DWORD bound = kReadConstant + kSlackMs;
  const DWORD start = kernel::GetTickCount();
  int quiet = 0;
  while (kernel::GetTickCount() - start < kRunBoundMs) {
    DWORD n = 0;
    const BOOL ok = Bounded(failures, std::string(d.name) + " read", bound,
                            [&] { return ReadFile(d.to, piece.data(), pieceBytes, &n, nullptr); });
    if (!ok) {
      failures.Add(std::string(d.name) + " read failed with error " + std::to_string(GetLastError()));
      break;
    }
    d.received.insert(d.received.end(), piece.begin(), piece.begin() + n);
    DWORD errors = 0;
    COMSTAT stat = {};
    if (ClearCommError(d.to, &errors, &stat)) d.errors |= errors;
    if (d.noisy) {
      // What this call tells is of the characters the driver took in since
      // the last one: those read meanwhile and those waiting in its ring.
      const std::size_t to = std::max(d.drainedAtLastReport, d.received.size() + stat.cbInQue);
      if (errors != 0) d.reports.push_back({d.drainedAtLastReport, to, errors});
      d.drainedAtLastReport = to;
    }
    // Without aborts or noise every byte written is due, and then the
    // stream is done; else once the writer is and the line has stayed quiet.
    if (!d.aborted && !d.noisy && d.received.size() >= d.bytes) return;
    quiet = n == 0 && d.writerDone.load() ? quiet + 1 : 0;
    if (quiet >= 2) return;
    if (pauseMs != 0) kernel::Sleep(pauseMs);
  }
  failures.Add(std::string(d.name) + " still had bytes coming after " + std::to_string(kRunBoundMs) + " ms");
}

// What came must be, chunk after chunk, the prefix of each that its write
// reported (all of it without aborts; a FIFO's worth less after one).
void CheckStream(const Direction& d, Failures& failures) {
  if ((d.errors & (CE_RXOVER | CE_OVERRUN | CE_FRAME | CE_BREAK)) != 0) {
    char text[96];
    std::snprintf(text, sizeof text, "%s: receive errors %#x on a flow-controlled line", d.name,
                  static_cast<unsigned>(d.errors));
    failures.Add(text);
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < d.written.size(); ++i) {
    const std::size_t length = std::min(d.chunk, d.bytes - i * d.chunk);
    std::size_t n = 0;
    while (at + n < d.received.size() && n < length && d.received[at + n] == ChunkByte(i, n)) ++n;
    const std::size_t written = d.written[i];
    const std::size_t least = d.aborted ? (written > kDroppable ? written - kDroppable : 0) : written;
    if (n > written || n < least) {
      failures.Add(std::string(d.name) + ": chunk " + std::to_string(i) + " arrived with " + std::to_string(n) +
                   " bytes in order where its write reported " + std::to_string(written) + " (byte " +
                   std::to_string(at) + " of the stream)");
      return;  // the rest no longer lines up
    }
    at += n;
  }
  if (at != d.received.size()) {
    failures.Add(std::string(d.name) + ": " + std::to_string(d.received.size() - at) +
                 " bytes after byte " + std::to_string(at) + " belong to no write in order (lost, duplicated or reordered)");
  }
}

// COM3 on its loopback: open, settings, a short echo, purge, break, power off
// and on, close; every call answers and returns within its bound.
void Churn(unsigned rounds, devmgr::PowerManager& power, Failures& failures) {
  static const DWORD kBauds[] = {9600, 57600, 19200, 115200};
  static const BYTE kParities[] = {NOPARITY, EVENPARITY, ODDPARITY};
  for (unsigned round = 0; round < rounds; ++round) {
    const std::string at = "COM3 round " + std::to_string(round) + ": ";
    HANDLE port = Bounded(failures, at + "open", kControlBoundMs, [] {
      return CreateFile(L"COM3:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    });
    if (port == INVALID_HANDLE_VALUE) {
      failures.Add(at + "open failed with error " + std::to_string(GetLastError()));
      continue;
    }
    test_support::LineSettings settings;
    settings.baudRate = kBauds[round % 4];
    settings.parity = kParities[round % 3];
    const char* failed = "";
    if (!Bounded(failures, at + "settings", kControlBoundMs,
                 [&] { return test_support::ApplyLineSettings(port, settings, &failed); })) {
      failures.Add(at + failed + " refused the settings");
    }
    COMMTIMEOUTS timeouts = {10, 0, 40, 0, 0};
    if (!SetCommTimeouts(port, &timeouts)) failures.Add(at + "SetCommTimeouts refused");
    std::vector<BYTE> echo(24);
    for (std::size_t j = 0; j < echo.size(); ++j) echo[j] = static_cast<BYTE>(0x41 + j);
    DWORD written = 0;
    if (!WriteFile(port, echo.data(), static_cast<DWORD>(echo.size()), &written, nullptr) || written != echo.size()) {
      failures.Add(at + "echo write sent " + std::to_string(written) + " bytes");
    }
    std::vector<BYTE> back;
    for (int tries = 0; tries < 4 && back.size() < echo.size(); ++tries) {
      BYTE piece[64];
      DWORD n = 0;
      if (!Bounded(failures, at + "echo read", 40 + kSlackMs,
                   [&] { return ReadFile(port, piece, sizeof piece, &n, nullptr); })) {
        break;
      }
      back.insert(back.end(), piece, piece + n);
    }
    DWORD errors = 0;
    COMSTAT stat = {};
    ClearCommError(port, &errors, &stat);
    const bool inOrder = back.size() <= echo.size() && std::equal(back.begin(), back.end(), echo.begin());
    if (!inOrder && errors == 0) {
      failures.Add(at + "the echo came back as " + std::to_string(back.size()) + " bytes out of order, no error");
    }
    if (!Bounded(failures, at + "purge", kControlBoundMs, [&] {
          return PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        })) {
      failures.Add(at + "PurgeComm refused");
    }
    if (!Bounded(failures, at + "break on", kControlBoundMs, [&] { return SetCommBreak(port); })) {
      failures.Add(at + "SetCommBreak refused");
    }
    kernel::Sleep(1 + round % 3);
    if (!Bounded(failures, at + "break off", kControlBoundMs, [&] { return ClearCommBreak(port); })) {
      failures.Add(at + "ClearCommBreak refused");
    }
    CEDEVICE_POWER_STATE reached = PwrDeviceUnspecified;
    if (!Bounded(failures, at + "power off", kControlBoundMs,
                 [&] { return power.SetDevicePower(L"COM3:", D3, &reached); }) ||
        reached != D3) {
      failures.Add(at + "power off reached " + std::to_string(static_cast<int>(reached)));
    }
    kernel::Sleep(2);
    if (!Bounded(failures, at + "power on", kControlBoundMs,
                 [&] { return power.SetDevicePower(L"COM3:", D0, &reached); }) ||
        reached != D0) {
      failures.Add(at + "power on reached " + std::to_string(static_cast<int>(reached)));
    }
    ClearCommError(port, &errors, &stat);
    if (!Bounded(failures, at + "close", kControlBoundMs, [&] { return CloseHandle(port); })) {
      failures.Add(at + "CloseHandle refused");
    }
    kernel::Sleep(1);
  }
}

HANDLE OpenStreamPort(const wchar_t* name, const Scenario& s) {
  test_support::LineSettings settings;
  settings.baudRate = kBaud;
  settings.rtsCts = s.flow == Flow::kRtsCts;
  settings.xonXoff = s.flow == Flow::kXonXoff;
  if (s.noise.Any()) settings.parity = EVENPARITY;
  settings.xoffLim = static_cast<WORD>(s.xoffLim);
  settings.xonLim = static_cast<WORD>(s.xonLim);
  const COMMTIMEOUTS timeouts = {kReadInterval, 0, kReadConstant, kWriteMultiplier, kWriteConstant};
  return test_support::OpenPort(name, settings, &timeouts);
}

LineTally LineTallyOf(machine::uart16550::Uart16550Model* model) {
  LineTally tally;
  if (model == nullptr) return tally;
  const machine::uart16550::LineCounters counters = model->Counters();
  tally.received = counters.received;
  tally.dropped = counters.dropped;
  tally.unseen = counters.unseen;
  tally.framingErrors = counters.framingErrors;
  tally.parityErrors = counters.parityErrors;
  tally.breaks = counters.breaksReceived;
  tally.overruns = counters.overruns;
  tally.glitches = counters.glitches;
  return tally;
}

void OnTheMachine(const std::function<void()>& step) { host::RunApplicationCall(0, 0, step); }

using machine::uart16550::LineObserver;

// The XON and XOFF characters a port puts on its line, in order (the
// streams' bytes are never either). Called under the model's locks.
class FlowWatch final : public LineObserver {
 public:
  std::vector<std::uint8_t> Sent() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
  }
  void Attached(const PortState&, machine::uart16550::TimePoint) override {}
  void LineCharacter(Direction direction, std::uint8_t value, const machine::uart16550::LineFormat&,
                     machine::uart16550::TimePoint) override {
    if (direction != Direction::kTx || (value != kXon && value != kXoff)) return;
    std::lock_guard<std::mutex> hold(mutex_);
    sent_.push_back(value);
  }
  void LineBreak(Direction, bool, machine::uart16550::TimePoint) override {}
  void Received(const machine::uart16550::ReceivedChar&, machine::uart16550::TimePoint) override {}
  void Overrun(std::uint64_t, machine::uart16550::TimePoint) override {}
  void SettingsChanged(const machine::uart16550::LineFormat&, machine::uart16550::TimePoint) override {}
  void OutputsChanged(std::uint8_t, machine::uart16550::TimePoint) override {}
  void InputsChanged(std::uint8_t, machine::uart16550::TimePoint) override {}
  void InterruptChanged(bool, machine::uart16550::TimePoint) override {}

  static constexpr std::uint8_t kXon = 0x11;
  static constexpr std::uint8_t kXoff = 0x13;

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> sent_;
};

// A port stops its peer once and lets it go once, by turns: two XONs or two
// XOFFs in a row mean its flow state and its line have parted (a stop sent
// after the release that was to undo it, or the other way round).
void CheckFlowCharacters(const char* port, const std::vector<std::uint8_t>& sent, Failures& failures) {
  std::uint8_t expected = FlowWatch::kXoff;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] != expected) {
      failures.Add(std::string(port) + " sent " + (sent[i] == FlowWatch::kXon ? "XON" : "XOFF") +
                   " twice in a row (flow character " + std::to_string(i) + " of " + std::to_string(sent.size()) +
                   "): its flow state and its line parted");
      return;
    }
    expected = expected == FlowWatch::kXoff ? FlowWatch::kXon : FlowWatch::kXoff;
  }
}

}  // namespace

bool LineTally::operator==(const LineTally& other) const {
  return received == other.received && dropped == other.dropped && unseen == other.unseen &&
         framingErrors == other.framingErrors && parityErrors == other.parityErrors && breaks == other.breaks &&
         overruns == other.overruns && glitches == other.glitches && lost == other.lost && changed == other.changed &&
         extra == other.extra;
}

LineTally& LineTally::operator+=(const LineTally& other) {
  received += other.received;
  dropped += other.dropped;
  unseen += other.unseen;
  framingErrors += other.framingErrors;
  parityErrors += other.parityErrors;
  breaks += other.breaks;
  overruns += other.overruns;
  glitches += other.glitches;
  lost += other.lost;
  changed += other.changed;
  extra += other.extra;
  return *this;
}

std::string Describe(const LineTally& t) {
  char text[256];
  std::snprintf(text, sizeof text,
                "received %" PRIu64 ", dropped %" PRIu64 ", unseen %" PRIu64 ", framing %" PRIu64 ", parity %" PRIu64
                ", breaks %" PRIu64 ", overruns %" PRIu64 ", glitches %" PRIu64 "; lost %" PRIu64 ", changed %" PRIu64
                ", extra %" PRIu64,
                t.received, t.dropped, t.unseen, t.framingErrors, t.parityErrors, t.breaks, t.overruns, t.glitches,
                t.lost, t.changed, t.extra);
  return text;
}

std::uint8_t ChunkByte(std::size_t chunk, std::size_t j) {
  return static_cast<std::uint8_t>(((chunk & 1) != 0 ? 0xC0 : 0x40) + (j % 63));
}

// Over a noisy cable the stream may differ from what was written, but only
// as the line can make it and only where it shows:
// - a changed or extra byte needs an error told (CE_FRAME, CE_RXPARITY or
//   CE_BREAK) by the ClearCommError that followed the driver taking it in;
//   the rest must be fewer than the characters the line changed with no
//   error bit to show it (the model's `unseen`: no receiver can tell);
// - a lost byte needs CE_OVERRUN told likewise, or counts against the
//   characters the line dropped (the model's `dropped`, allowed only with a
//   drop or bit error rate set: a lost start bit can drop one): real
//   hardware cannot report a character that never reached it;
// - an error may only be of a fault the cable has set.
std::vector<std::string> CheckNoisyStream(const std::string& name, const std::vector<std::size_t>& written,
                                          const std::vector<std::uint8_t>& got,
                                          const std::vector<ToldError>& reports, std::uint32_t errors,
                                          const Noise& noise, LineTally& tally) {
  std::vector<std::string> failures;
  const std::uint32_t allowed =
      (noise.bitErrorRate > 0 || noise.breakRate > 0 ? kLineErrors : 0) | (noise.overrunRate > 0 ? CE_OVERRUN : 0);
  if ((errors & ~allowed & (CE_RXOVER | CE_OVERRUN | kLineErrors)) != 0) {
    char text[128];
    std::snprintf(text, sizeof text, "%s: receive errors %#x that the cable's faults do not make", name.c_str(),
                  static_cast<unsigned>(errors & ~allowed));
    failures.push_back(text);
  }
  if (tally.dropped != 0 && noise.dropRate <= 0 && noise.bitErrorRate <= 0) {
    failures.push_back(name + ": the line dropped " + std::to_string(tally.dropped) +
                       " characters with no drop or bit error rate set");
  }
  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < written.size(); ++i) {
    for (std::size_t j = 0; j < written[i]; ++j) expected.push_back(ChunkByte(i, j));
  }
  auto told = [&](std::size_t at, std::uint32_t kinds) {
    for (const ToldError& report : reports) {
      if ((report.errors & kinds) != 0 && at + 1 >= report.from && at < report.to + kFifoBytes) return true;
    }
    return false;
  };
  std::uint64_t untoldChanges = 0;
  std::uint64_t untoldLosses = 0;
  std::string firstUntold;
  std::vector<StreamEdit> edits;
  if (!AlignStream(got, expected, &edits)) {
    failures.push_back(name + ": " + std::to_string(got.size()) + " bytes came of " + std::to_string(expected.size()) +
                       " written, further apart than " + std::to_string(kAlignLosses) + " lost or " +
                       std::to_string(kAlignExtras) + " extra");
    return failures;
  }
  for (const StreamEdit& edit : edits) {
    if (edit.kind == StreamEdit::kLost) {
      ++tally.lost;
      if (!told(edit.at, CE_OVERRUN)) ++untoldLosses;
      continue;
    }
    ++(edit.kind == StreamEdit::kChanged ? tally.changed : tally.extra);
    if (!told(edit.at, kLineErrors)) {
      ++untoldChanges;
      if (firstUntold.empty()) firstUntold = "byte " + std::to_string(edit.at) + " of what came";
    }
  }
  if (untoldChanges > tally.unseen) {
    failures.push_back(name + ": " + std::to_string(untoldChanges) +
                       " bytes changed or extra with no error told, where the line changed " +
                       std::to_string(tally.unseen) + " unseen (first at " + firstUntold + ")");
  }
  if (untoldLosses > tally.dropped) {
    failures.push_back(name + ": " + std::to_string(untoldLosses) +
                       " bytes lost with no overrun told, where the line dropped " + std::to_string(tally.dropped));
  }
  return failures;
}

const std::vector<Scenario>& Scenarios() { return kScenarios; }

const Scenario* FindScenario(const std::string& name) {
  for (const Scenario& s : kScenarios) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

std::string ReplayCommand(const Scenario& scenario, std::uint64_t seed) {
  char text[160];
  std::snprintf(text, sizeof text, "build/bench/sim/comport_sim --scenario %s --seed %" PRIu64
                " [--trace FILE] [--vcd PREFIX]", scenario.name, seed);
  return text;
}

Outcome Run(const Scenario& scenario, std::uint64_t seed, const RunOptions& options) {
  Outcome outcome;
  Failures failures;
  if (!machine::FibersOn()) {
    outcome.failures.push_back("the simulator needs the fiber scheduler");
    return outcome;
  }
  const long resourcesBefore = host::TotalLiveResources();
  machine::SetClockMode(machine::ClockMode::kReal);  // a fresh virtual period
  machine::sim_choices::SetSeed(seed);
  machine::SetClockMode(machine::ClockMode::kVirtual);
  std::string error;
  auto system = tools::HostSystem::FromRegistryText(Registry(scenario), &error);
  if (!system) {
    machine::sim_choices::SetSeed(0);
    outcome.failures.push_back("the host did not start: " + error);
    return outcome;
  }
  // Each port's observers: its VCD when asked for, and the stream ports'
  // flow characters under XON/XOFF.
  std::vector<std::unique_ptr<std::ofstream>> vcdFiles;
  std::vector<std::unique_ptr<machine::uart16550::VcdTrace>> vcds;
  FlowWatch flowWatches[2];
  std::vector<std::unique_ptr<machine::uart16550::ObserverFanOut>> fanOuts;
  std::vector<machine::uart16550::Uart16550Model*> recorded;
  const char* const kPorts[] = {"COM1", "COM2", "COM3"};
  for (int index = 0; index < 3; ++index) {
    const char* port = kPorts[index];
    auto* model = system->Model(port);
    if (model == nullptr) continue;
    std::vector<LineObserver*> observers;
    if (!options.vcdPrefix.empty()) {
      auto file = std::make_unique<std::ofstream>(options.vcdPrefix + "-" + port + ".vcd");
      if (*file) {
        vcds.push_back(std::make_unique<machine::uart16550::VcdTrace>(*file, port));
        observers.push_back(vcds.back().get());
        vcdFiles.push_back(std::move(file));
      } else {
        failures.Add(options.vcdPrefix + "-" + port + ".vcd cannot be written");
      }
    }
    if (index < 2 && scenario.flow == Flow::kXonXoff) observers.push_back(&flowWatches[index]);
    if (observers.empty()) continue;
    fanOuts.push_back(std::make_unique<machine::uart16550::ObserverFanOut>(observers));
    model->SetObserver(fanOuts.back().get());
    recorded.push_back(model);
  }
  const bool keep = !options.tracePath.empty();
  OnTheMachine([keep] { machine::run_trace::Start(keep); });
  const auto lineStart = machine::MachineClock::now();

  HANDLE one = OpenStreamPort(L"COM1:", scenario);
  HANDLE two = OpenStreamPort(L"COM2:", scenario);
  if (one == INVALID_HANDLE_VALUE || two == INVALID_HANDLE_VALUE) failures.Add("a stream port did not open");
  Direction forward;
  forward.name = "COM1 to COM2";
  forward.from = one;
  forward.to = two;
  forward.bytes = scenario.bytesEachWay;
  forward.chunk = scenario.chunk;
  forward.aborted = scenario.abortEveryMs != 0;
  Direction backward;
  backward.name = "COM2 to COM1";
  backward.from = two;
  backward.to = one;
  backward.bytes = scenario.oneWay ? 0 : scenario.bytesEachWay;
  backward.chunk = scenario.chunk;
  AbortGate gate;
  gate.used = scenario.abortEveryMs != 0 && scenario.abortsBetweenWrites;
  if (gate.used) kernel::InitialiseLock(&gate.lock);
  forward.noisy = backward.noisy = scenario.noise.Any();
  if (one != INVALID_HANDLE_VALUE && two != INVALID_HANDLE_VALUE) {
    std::vector<std::unique_ptr<Thread>> threads;
    const int priority = scenario.streamPriority;
    threads.push_back(
        std::make_unique<Thread>([&] { ReadAll(forward, scenario.readPiece, scenario.readerPauseMs, failures); }, priority));
    threads.push_back(
        std::make_unique<Thread>([&] { ReadAll(backward, scenario.readPiece, scenario.readerPauseMs, failures); }, priority));
    threads.push_back(std::make_unique<Thread>([&] { WriteChunks(forward, failures, &gate); }, priority));
    threads.push_back(std::make_unique<Thread>([&] { WriteChunks(backward, failures); }, priority));
    if (scenario.abortEveryMs != 0) {
      threads.push_back(std::make_unique<Thread>([&] {
        while (!forward.writerDone.load()) {
          kernel::Sleep(scenario.abortEveryMs);
          if (gate.used) kernel::EnterLock(&gate.lock);
          if ((!gate.used || gate.writing) &&
              !Bounded(failures, "COM1 abort", kControlBoundMs,
                       [&] { return PurgeComm(one, PURGE_TXABORT | PURGE_TXCLEAR); })) {
            failures.Add("COM1 abort: PurgeComm refused");
          }
          if (gate.used) kernel::LeaveLock(&gate.lock);
        }
      }));
    }
    if (scenario.churnRounds != 0) {
      threads.push_back(std::make_unique<Thread>([&] { Churn(scenario.churnRounds, system->Power(), failures); }));
    }
    for (auto& thread : threads) {
      if (!thread->Started()) failures.Add("a thread of the scenario did not start");
      if (!thread->Wait(2 * kRunBoundMs)) {
        failures.Add("a thread of the scenario still ran after " + std::to_string(2 * kRunBoundMs) + " ms");
        // Deactivating the ports ends its calls; the teardown waits for it then.
      }
    }
    outcome.toCom2 = LineTallyOf(system->Model("COM2"));
    outcome.toCom1 = LineTallyOf(system->Model("COM1"));
    if (scenario.noise.Any()) {
      const std::pair<Direction*, LineTally*> sides[] = {{&forward, &outcome.toCom2}, {&backward, &outcome.toCom1}};
      for (auto [d, tally] : sides) {
        for (const std::string& line :
             CheckNoisyStream(d->name, d->written, d->received, d->reports, d->errors, scenario.noise, *tally)) {
          failures.Add(line);
        }
      }
    } else {
      CheckStream(forward, failures);
      CheckStream(backward, failures);
    }
    // Nothing more waits in the rings: a byte beyond the stream came twice.
    for (const Direction* d : {&forward, &backward}) {
      DWORD errors = 0;
      COMSTAT stat = {};
      if (ClearCommError(d->to, &errors, &stat) && stat.cbInQue != 0) {
        failures.Add(std::string(d->name) + ": " + std::to_string(stat.cbInQue) + " bytes beyond the stream");
      }
    }
  }
  if (gate.used) kernel::DeleteLock(&gate.lock);
  for (HANDLE port : {one, two}) {
    if (port != INVALID_HANDLE_VALUE && !CloseHandle(port)) failures.Add("a stream port did not close");
  }
  outcome.lineSeconds = std::chrono::duration<double>(machine::MachineClock::now() - lineStart).count();
  std::vector<machine::run_trace::Entry> entries;
  machine::run_trace::Summary summary;
  OnTheMachine([&] { summary = machine::run_trace::Stop(keep ? &entries : nullptr); });
  outcome.hash = summary.hash;
  outcome.entries = summary.entries;
  outcome.draws = machine::sim_choices::Draws();
  for (auto* model : recorded) model->SetObserver(nullptr);
  if (scenario.flow == Flow::kXonXoff) {
    CheckFlowCharacters("COM1", flowWatches[0].Sent(), failures);
    CheckFlowCharacters("COM2", flowWatches[1].Sent(), failures);
  }
  for (auto& vcd : vcds) vcd->Close();
  vcdFiles.clear();
  system.reset();
  machine::sim_choices::SetSeed(0);
  machine::SetClockMode(machine::ClockMode::kReal);
  const long resourcesAfter = host::TotalLiveResources();
  if (resourcesAfter != resourcesBefore) {
    failures.Add(std::to_string(resourcesAfter - resourcesBefore) + " platform resources outlived the host");
  }
  if (keep) {
    std::ofstream out(options.tracePath);
    if (!out) failures.Add(options.tracePath + " cannot be written");
    for (const auto& entry : entries) out << machine::run_trace::Describe(entry) << "\n";
  }
  outcome.failures = failures.Take();
  outcome.ran = true;
  return outcome;
}

}  // namespace sim
