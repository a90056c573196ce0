/*
 * Forwards hardware table calls to one inner table and tests each call against the entry rules on
 * the way. A forwarder puts a CheckedCall on its stack: the constructor compares the locks held
 * with the entry's lock rule, and the destructor asks whether the thread blocked while the inner
 * entry ran. Broken rules go to Breach, which stores the text for TakeBreaches and may fail the
 * running test. The forwarders find the inner table through a single global pointer, so
 * CheckedTable has to be called before the first of them runs.
 */
#include "tests/support/checked_hw_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "driver/core/hw_entry_rules.h"
#include "driver/device/port_device.h"
#include "platform/host/blocking_calls.h"
#include "platform/host/host_kernel.h"
#include "tests/support/hw_rule_checks.h"

namespace hwcheck {
namespace {

std::atomic<const HwFunctionTable*> innerTable{nullptr};
std::atomic<bool> failOnBreach{true};
thread_local unsigned long checkedCalls = 0;  // per thread: no shared counter on every call

std::mutex breachesMutex;
std::vector<std::string> breaches;  // guarded by breachesMutex
std::set<std::string> reported;     // guarded by breachesMutex: each text fails a test once

// Needs an earlier CheckedTable call with a real table: the pointer starts out null and is
// dereferenced here without a test.
const HwFunctionTable& Inner() { return *innerTable.load(std::memory_order_relaxed); }

// Each occurrence is stored, but only the first sighting of a text can fail a test. The text
// enters reported even while failures are turned off, so a repeat after SetFailOnBreach(true) is
// stored without a new failure.
void Breach(const std::string& text) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(breachesMutex);
    breaches.push_back(text);
    first = reported.insert(text).second;
  }
  if (!first || !failOnBreach.load()) return;
  std::fprintf(stderr, "hardware table rule broken: %s\n", text.c_str());
  ADD_FAILURE() << "hardware table rule broken: " << text;
}

// One checked call: the locks and the context at its start, the platform's
// waits and sleeps on this thread across it.
class CheckedCall {
 public:
  // Builds a mask of the locks the caller holds, core locks first and then the device's own two.
  // Without a device, as for HwCreate, the device's locks cannot be asked about and stay out of
  // the mask.
  CheckedCall(HwEntry entry, PortContext* port, PortDevice* device) : entry_(entry) {
    ++checkedCalls;
    unsigned held = CoreLocksHeld(port);
    if (device != nullptr) {
      if (host::LockHeldByCaller(device->InterruptLock())) held |= kHwIntrLock;
      if (host::LockHeldByCaller(&device->deviceLock)) held |= kHwDeviceLock;
    }
    // Holding the interrupt lock is what counts as being inside a dispatch; the destructor needs
    // this answer from the start of the call.
    inDispatch_ = (held & kHwIntrLock) != 0;
    const std::string breach = LockBreach(entry, held);
    if (!breach.empty()) Breach(breach);
    // Read last, so a wait caused by the checks above is not charged to the entry.
    blockingBefore_ = host::BlockingCallsOfThisThread();
  }
  explicit CheckedCall(HwEntry entry, void* hw)
      : CheckedCall(entry, hw != nullptr ? static_cast<PortDevice*>(hw)->CoreContext() : nullptr,
                    static_cast<PortDevice*>(hw)) {}
  // Runs after the inner entry has returned and uses just this object's members, so it does not
  // depend on the device still existing after HwDestroy. The count is a difference: 5 before and 7
  // after means two blocking calls, a breach for an OutsideDispatchOnly entry if the call began
  // inside a dispatch.
  ~CheckedCall() {
    const HwEntryRule& rule = RuleOf(entry_);
    const bool mayBlock = rule.blocks == HwBlocks::Bounded || (rule.blocks == HwBlocks::OutsideDispatchOnly && !inDispatch_);
    const unsigned long blocked = host::BlockingCallsOfThisThread() - blockingBefore_;
    if (mayBlock || blocked == 0) return;
    Breach(std::string(rule.name) + (inDispatch_ ? " blocked inside a dispatch" : " blocked") +
           " (a wait or sleep of the platform)");
  }
  // A copy would run the destructor's check a second time for one call.
  CheckedCall(const CheckedCall&) = delete;
  CheckedCall& operator=(const CheckedCall&) = delete;

 private:
  const HwEntry entry_;
  bool inDispatch_ = false;
  unsigned long blockingBefore_ = 0;
};

void* HwCreate(LPCWSTR activePath, PortContext* port, HwBinding* binding) {
  CheckedCall call(HwEntry::Create, port, nullptr);
  return Inner().HwCreate(activePath, port, binding);
}
// The return expression is evaluated before call is destroyed, so the blocking check spans the
// inner entry, here and in the forwarders below.
BOOL HwStart(void* hw) {
  CheckedCall call(HwEntry::Start, hw);
  return Inner().HwStart(hw);
}
BOOL HwDestroy(void* hw) {
  CheckedCall call(HwEntry::Destroy, hw);
  return Inner().HwDestroy(hw);
}
BOOL HwOpenPort(void* hw) {
  CheckedCall call(HwEntry::OpenPort, hw);
  return Inner().HwOpenPort(hw);
}
BOOL HwClosePort(void* hw) {
  CheckedCall call(HwEntry::ClosePort, hw);
  return Inner().HwClosePort(hw);
}
DWORD HwTakeInterrupts(void* hw) {
  CheckedCall call(HwEntry::TakeInterrupts, hw);
  return Inner().HwTakeInterrupts(hw);
}
DWORD HwReceive(void* hw, BYTE* buffer, DWORD* count) {
  CheckedCall call(HwEntry::Receive, hw);
  return Inner().HwReceive(hw, buffer, count);
}
void HwTransmit(void* hw, const BYTE* buffer, DWORD* count) {
  CheckedCall call(HwEntry::Transmit, hw);
  Inner().HwTransmit(hw, buffer, count);
}
void HwModemEvent(void* hw) {
  CheckedCall call(HwEntry::ModemEvent, hw);
  Inner().HwModemEvent(hw);
}
void HwLineEvent(void* hw) {
  CheckedCall call(HwEntry::LineEvent, hw);
  Inner().HwLineEvent(hw);
}
DWORD HwRxBufferBytes(void* hw) {
  CheckedCall call(HwEntry::RxBufferBytes, hw);
  return Inner().HwRxBufferBytes(hw);
}
DWORD HwSuspend(void* hw) {
  CheckedCall call(HwEntry::Suspend, hw);
  return Inner().HwSuspend(hw);
}
DWORD HwResume(void* hw) {
  CheckedCall call(HwEntry::Resume, hw);
  return Inner().HwResume(hw);
}
void HwDtrOff(void* hw) {
  CheckedCall call(HwEntry::DtrOff, hw);
  Inner().HwDtrOff(hw);
}
void HwDtrOn(void* hw) {
  CheckedCall call(HwEntry::DtrOn, hw);
  Inner().HwDtrOn(hw);
}
void HwRtsOff(void* hw) {
  CheckedCall call(HwEntry::RtsOff, hw);
  Inner().HwRtsOff(hw);
}
void HwRtsOn(void* hw) {
  CheckedCall call(HwEntry::RtsOn, hw);
  Inner().HwRtsOn(hw);
}
BOOL HwInfraredOn(void* hw, DWORD baudRate) {
  CheckedCall call(HwEntry::InfraredOn, hw);
  return Inner().HwInfraredOn(hw, baudRate);
}
BOOL HwInfraredOff(void* hw) {
  CheckedCall call(HwEntry::InfraredOff, hw);
  return Inner().HwInfraredOff(hw);
}
void HwBreakOff(void* hw) {
  CheckedCall call(HwEntry::BreakOff, hw);
  Inner().HwBreakOff(hw);
}
void HwBreakOn(void* hw) {
  CheckedCall call(HwEntry::BreakOn, hw);
  Inner().HwBreakOn(hw);
}
BOOL HwSendNow(void* hw, BYTE character) {
  CheckedCall call(HwEntry::SendNow, hw);
  return Inner().HwSendNow(hw, character);
}
DWORD HwLineState(void* hw, COMSTAT* status) {
  CheckedCall call(HwEntry::LineState, hw);
  return Inner().HwLineState(hw, status);
}
void HwResetPort(void* hw) {
  CheckedCall call(HwEntry::ResetPort, hw);
  Inner().HwResetPort(hw);
}
void HwModemLines(void* hw, DWORD* modemStatus) {
  CheckedCall call(HwEntry::ModemLines, hw);
  Inner().HwModemLines(hw, modemStatus);
}
void HwProperties(void* hw, COMMPROP* properties) {
  CheckedCall call(HwEntry::Properties, hw);
  Inner().HwProperties(hw, properties);
}
BOOL HwDiscard(void* hw, DWORD purgeFlags) {
  CheckedCall call(HwEntry::Discard, hw);
  return Inner().HwDiscard(hw, purgeFlags);
}
BOOL HwLineSettings(void* hw, DCB* dcb) {
  CheckedCall call(HwEntry::LineSettings, hw);
  return Inner().HwLineSettings(hw, dcb);
}
BOOL HwTimeouts(void* hw, COMMTIMEOUTS* timeouts) {
  CheckedCall call(HwEntry::Timeouts, hw);
  return Inner().HwTimeouts(hw, timeouts);
}
BOOL HwControl(void* hw, DWORD code, BYTE* input, DWORD inputSize, BYTE* output, DWORD outputSize,
               DWORD* bytesReturned) {
  CheckedCall call(HwEntry::Control, hw);
  return Inner().HwControl(hw, code, input, inputSize, output, outputSize, bytesReturned);
}

// Entries are assigned by name, so the field order of HwFunctionTable does not matter. One without
// an assignment stays null from table{}, so a new entry needs both a forwarder and a line here.
constexpr HwFunctionTable MakeCheckedTable() {
  HwFunctionTable table{};
  table.HwCreate = HwCreate;
  table.HwStart = HwStart;
  table.HwDestroy = HwDestroy;
  table.HwOpenPort = HwOpenPort;
  table.HwClosePort = HwClosePort;
  table.HwTakeInterrupts = HwTakeInterrupts;
  table.HwReceive = HwReceive;
  table.HwTransmit = HwTransmit;
  table.HwModemEvent = HwModemEvent;
  table.HwLineEvent = HwLineEvent;
  table.HwRxBufferBytes = HwRxBufferBytes;
  table.HwSuspend = HwSuspend;
  table.HwResume = HwResume;
  table.HwDtrOff = HwDtrOff;
  table.HwDtrOn = HwDtrOn;
  table.HwRtsOff = HwRtsOff;
  table.HwRtsOn = HwRtsOn;
  table.HwInfraredOn = HwInfraredOn;
  table.HwInfraredOff = HwInfraredOff;
  table.HwBreakOff = HwBreakOff;
  table.HwBreakOn = HwBreakOn;
  table.HwSendNow = HwSendNow;
  table.HwLineState = HwLineState;
  table.HwResetPort = HwResetPort;
  table.HwModemLines = HwModemLines;
  table.HwProperties = HwProperties;
  table.HwDiscard = HwDiscard;
  table.HwLineSettings = HwLineSettings;
  table.HwTimeouts = HwTimeouts;
  table.HwControl = HwControl;
  return table;
}

// Built at compile time, so it is already filled in when a static initializer of another file asks
// for it.
constexpr HwFunctionTable kCheckedTable = MakeCheckedTable();

}  // namespace

// All forwarders read the same pointer, so passing a different inner table also redirects ports
// that already hold the checking table.
const HwFunctionTable* CheckedTable(const HwFunctionTable* inner) {
  if (innerTable.load() != inner) innerTable.store(inner);
  return &kCheckedTable;
}

std::vector<std::string> TakeBreaches() {
  std::lock_guard<std::mutex> lock(breachesMutex);
  std::vector<std::string> taken;
  taken.swap(breaches);
  return taken;
}

void SetFailOnBreach(bool fail) { failOnBreach.store(fail); }

unsigned long CheckedCalls() { return checkedCalls; }

}  // namespace hwcheck
