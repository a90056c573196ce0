/*
 * Turns a list of port descriptions into registry text, builds the whole host from it, and
 * supplies the threads, transfers and waits that drive it. Start must run before Open or Model,
 * which work on the host it builds; TearDown destroys that host. The helper threads are made and
 * joined through the platform's kernel, so the virtual clock can see them wait.
 */
#include "tests/e2e/e2e_support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "machine/clock.h"
#include "platform/kernel.h"

namespace e2e {

namespace {

using test_support::Placement;

// The two memory placements share no value, so both ports can exist on one board; an index other
// than 1 gets the second.
Placement PlacementOf(const PortSetup& port) {
  if (port.bus == Bus::Io) return test_support::StandardPlacement(port.index);
  return port.index == 1 ? Placement{0xFE001000, 0x21, 0x31} : Placement{0xFE002000, 0x22, 0x32};
}

}  // namespace

const char* Name(Device device) { return device == Device::Plain ? "Plain" : "SharedIsr"; }
const char* Name(Bus bus) { return bus == Bus::Io ? "Io" : "Memory"; }
const char* Name(Line line) {
  return line == Line::None ? "None" : line == Line::Loopback ? "Loopback" : "NullModem";
}
const char* Name(Time time) {
  return time == Time::Paced ? "Paced" : time == Time::Virtual ? "Virtual" : "Unpaced";
}

std::string RegistryFor(const std::vector<PortSetup>& ports) {
  std::string text;
  for (const PortSetup& port : ports) {
    test_support::PortKeys keys(port.index);
    // The length follows the stride: a stride of 4 gives 8 * 4 = 32 bytes.
    keys.At(PlacementOf(port))
        .Device("IoLen", 8 * port.stride)
        .Device("InterfaceType", port.bus == Bus::Io ? 1 : 0)
        .Device("RegStride", port.stride);
    if (port.device == Device::SharedIsr) keys.SharedIsr();
    // These lines follow the standard device values because a later value replaces an earlier one
    // of the same name.
    keys.DeviceLines(port.extraValues);
    // The order of Time's members matters here: Unpaced writes 0, Paced 1 and Virtual 2.
    keys.HostText("Bus", port.bus == Bus::Io ? "io" : "memory").Host("Paced", static_cast<DWORD>(port.time));
    if (port.line == Line::Loopback) keys.Loopback();
    // 3 - 1 names COM2 and 3 - 2 names COM1, so this holds for indexes 1 and 2 only.
    if (port.line == Line::NullModem) keys.NullModemTo("COM" + std::to_string(3 - port.index));
    text += keys.Text() + "\n";
  }
  return text;
}

void E2eTest::TearDown() { system.reset(); }

void E2eTest::Start(const std::vector<PortSetup>& ports) {
  // One process may run rows of both kinds one after the other.
  const bool virtualTime =
      std::any_of(ports.begin(), ports.end(), [](const PortSetup& port) { return port.time == Time::Virtual; });
  machine::SetClockMode(virtualTime ? machine::ClockMode::kVirtual : machine::ClockMode::kReal);
  std::string error;
  system = tools::HostSystem::FromRegistryText(RegistryFor(ports), &error);
  ASSERT_NE(system, nullptr) << error;
}

HANDLE E2eTest::Open(int index, DWORD access) {
  HANDLE handle = CreateFile(test_support::PortFileName(index).c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "COM" << index << ": error " << GetLastError();
  return handle;
}

machine::uart16550::Uart16550Model& E2eTest::Model(int index) {
  auto* model = system->Model("COM" + std::to_string(index));
  EXPECT_NE(model, nullptr);
  return *model;
}

::testing::AssertionResult SetLine(HANDLE port, const LineSettings& settings) {
  const char* failed = "";
  if (!test_support::ApplyLineSettings(port, settings, &failed)) {
    return ::testing::AssertionFailure() << failed << ": " << GetLastError();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SetTimeouts(HANDLE port, DWORD interval, DWORD multiplier, DWORD constant,
                                       DWORD writeMultiplier, DWORD writeConstant) {
  COMMTIMEOUTS timeouts = {interval, multiplier, constant, writeMultiplier, writeConstant};
  if (!SetCommTimeouts(port, &timeouts)) return ::testing::AssertionFailure() << "SetCommTimeouts: " << GetLastError();
  return ::testing::AssertionSuccess();
}

Exchange Transfer(HANDLE from, HANDLE to, const std::vector<BYTE>& forward, const std::vector<BYTE>& backward) {
  Exchange result;
  // The readers start before any byte is written. The threads fill the local result by reference,
  // so they must be joined before it is returned.
  MachineThread forwardReader([&] { result.forward = ReadUpTo(to, forward.size()); });
  MachineThread backwardReader;
  if (!backward.empty()) backwardReader = MachineThread([&] { result.backward = ReadUpTo(from, backward.size()); });
  MachineThread backwardWriter;
  if (!backward.empty()) backwardWriter = MachineThread([&] { EXPECT_TRUE(WriteAll(to, backward)); });
  EXPECT_TRUE(WriteAll(from, forward));
  forwardReader.Join();
  backwardWriter.Join();
  backwardReader.Join();
  return result;
}

void Pause(unsigned milliseconds) { kernel::Sleep(milliseconds); }

// The body lives on the heap because the running thread keeps its address: moving the
// MachineThread moves the pointer and leaves the function where it is.
MachineThread::MachineThread(std::function<void()> body)
    : body_(std::make_unique<std::function<void()>>(std::move(body))) {
  handle_ = kernel::CreateThread(&MachineThread::Run, body_.get(), 0);
  if (handle_ == nullptr) {
    ADD_FAILURE() << "CreateThread: error " << kernel::GetLastError();
    body_.reset();
  }
}

MachineThread::MachineThread(MachineThread&& other) noexcept
    : body_(std::move(other.body_)), handle_(other.handle_) {
  other.handle_ = nullptr;
}

MachineThread& MachineThread::operator=(MachineThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far must end first, since replacing body_ destroys the function it is
    // running.
    Join();
    body_ = std::move(other.body_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

// The body is freed only after the wait, when nothing can still run it. Clearing the handle makes
// a second Join, or the destructor after a Join, return at once.
void MachineThread::Join() {
  if (handle_ == nullptr) return;
  kernel::WaitForObject(handle_, INFINITE);
  kernel::CloseHandle(handle_);
  handle_ = nullptr;
  body_.reset();
}

DWORD MachineThread::Run(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return 0;
}

DWORD WaitForEvents(HANDLE port, DWORD mask) {
  std::atomic<bool> returned{false};
  MachineThread watchdog([&] {
    if (!Eventually([&] { return returned.load(); }, 3000)) SetCommMask(port, mask);
  });
  DWORD events = 0;
  EXPECT_TRUE(WaitCommEvent(port, &events, nullptr)) << GetLastError();
  // Setting the flag before the join lets the watchdog's poll succeed, so it ends without touching
  // the mask.
  returned = true;
  watchdog.Join();
  return events;
}

}  // namespace e2e
