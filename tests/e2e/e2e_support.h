// The emulated PC for end-to-end tests: a registry made from a short
// description of each port, the whole host built from it, and helpers that
// use the application API alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devmgr/comm_api.h"
#include "tests/support/bytes.h"
#include "tests/support/registry_text.h"
#include "tests/support/platform_wait.h"
#include "tests/support/port_io.h"
#include "tests/support/port_open.h"
#include "tools/host_system.h"

namespace e2e {

constexpr DWORD kMaxDword = 0xFFFFFFFFu;

// The folder of the example registry files (set by the build).
inline const char kExamplesDir[] = E2E_EXAMPLES_DIR;

// The thread sanitizer slows the whole stack down many times: bulk payloads
// shrink by this factor in its build, so the suite stays within its time.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kBulkDivisor = 8;
#else
constexpr std::size_t kBulkDivisor = 1;
#endif

enum class Device { Plain, SharedIsr };
enum class Bus { Io, Memory };
enum class Line { None, Loopback, NullModem };
// Virtual: the machine's clock moves only when every thread of the machine
// waits (machine/clock.h), so a line keeps its exact timing at any rate
// whatever the host's load. Such a test waits through the platform only
// (MachineThread, Pause, the API's blocking calls), never on a std::thread
// or a real sleep, which the clock cannot see.
enum class Time { Unpaced, Paced, Virtual };

struct PortSetup {
  int index = 1;  // COM1 or COM2
  Device device = Device::Plain;
  Bus bus = Bus::Io;
  DWORD stride = 1;
  Line line = Line::None;
  Time time = Time::Unpaced;
  std::string extraValues;  // more device-key lines, e.g. "\"IsrDll\"=\"none.dll\"\n"
};

const char* Name(Device device);
const char* Name(Bus bus);
const char* Name(Line line);
const char* Name(Time time);

// The registry text of the ports; null-modem ports are each other's peers.
std::string RegistryFor(const std::vector<PortSetup>& ports);

class E2eTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Builds the host; fails the test when it cannot.
  void Start(const std::vector<PortSetup>& ports);
  // Opens COMn: for reading and writing unless told otherwise; fails the
  // test when it cannot.
  HANDLE Open(int index, DWORD access = GENERIC_READ | GENERIC_WRITE);
  machine::uart16550::Uart16550Model& Model(int index);

  std::unique_ptr<tools::HostSystem> system;
};

using test_support::LineSettings;

// Paced lines run in real time: most paced cases run at 9600 with the
// lowest trigger, and the full-rate rows at 115200 with the default trigger,
// where the interrupt thread has 0.7 ms to drain the FIFO. A host that keeps
// that thread waiting longer holds the line's time (line_clock.h) rather
// than losing characters, so those rows pass on a loaded host too.
constexpr DWORD kPacedBaud = 9600;
constexpr DWORD kFullRateBaud = 115200;
constexpr DWORD kVirtualBaud = 115200;
// The rate a timed row runs at.
inline DWORD BaudFor(Time time) { return time == Time::Virtual ? kVirtualBaud : kPacedBaud; }
inline const char kLowestTrigger[] = "\"WaterMarker\"=dword:1\n";
::testing::AssertionResult SetLine(HANDLE port, const LineSettings& settings);
::testing::AssertionResult SetTimeouts(HANDLE port, DWORD interval, DWORD multiplier, DWORD constant,
                                       DWORD writeMultiplier = 0, DWORD writeConstant = 0);

using test_support::Pattern;

// Writes all of data (FALSE answers or a short write fail the result).
using test_support::WriteAll;
// Reads until `length` bytes came or `boundMs` passed, whichever is first;
// the port's read timeouts must let each ReadFile return (SetTimeouts with an
// interval or a constant).
inline std::vector<BYTE> ReadUpTo(HANDLE port, std::size_t length, unsigned boundMs = 10000) {
  return test_support::ReadUpTo(port, length, boundMs);
}

using test_support::SameBytes;

// Moves `data` from one port to the other with a writer and a reader thread
// each way at once (loopback: the port to itself), and answers what each
// reader got.
struct Exchange {
  std::vector<BYTE> forward;   // what `to` received
  std::vector<BYTE> backward;  // what `from` received (empty for a one-way move)
};

// Waits for the mask's events; a second thread ends a wait that would never
// return by setting the mask again (the wait then answers 0).
DWORD WaitForEvents(HANDLE port, DWORD mask);
Exchange Transfer(HANDLE from, HANDLE to, const std::vector<BYTE>& forward, const std::vector<BYTE>& backward);

// Waits (bounded) until the predicate holds; false when the bound passed.
// Bounds are in the machine's time (GetTickCount).
inline bool Eventually(const std::function<bool()>& predicate, unsigned boundMs = 5000) {
  return test_support::EventuallyOnPlatform(predicate, boundMs);
}

// Sleeps through the platform, in the machine's time.
void Pause(unsigned milliseconds);

// A thread of the platform running `body`; Join (or destruction) waits for
// it through the platform, which the virtual clock sees.
class MachineThread {
 public:
  MachineThread() = default;
  explicit MachineThread(std::function<void()> body);
  MachineThread(MachineThread&& other) noexcept;
  MachineThread& operator=(MachineThread&& other) noexcept;
  ~MachineThread() { Join(); }
  void Join();

 private:
  static DWORD Run(void* body);

  std::unique_ptr<std::function<void()>> body_;
  HANDLE handle_ = nullptr;
};

}  // namespace e2e
