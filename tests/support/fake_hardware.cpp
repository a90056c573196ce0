/*
 * Plays the hardware for driver tests: table entries log their calls, return results the test has
 * set and keep received and sent bytes in memory. Each FakeHardware owns a thread that takes
 * posted jobs in order and runs them under intrLock_, either a dispatch of the port or a function
 * from the test. Interrupt bits gather in pendingIntr_ until HwTakeInterrupts hands them over.
 * mutex_ guards the device's state and is released before a hook or a dispatch, because those can
 * come back into the entries. HwCreate takes over the binding from CreateHwBinding, and HwDestroy
 * frees it.
 */
#include "tests/support/fake_hardware.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/core/core_services.h"
#include "driver/core/port_records.h"
#include "platform/kernel.h"
#include "tests/support/hw_rule_checks.h"

namespace fake {
namespace {

std::atomic<int> createdDevices{0};
std::atomic<int> destroyedDevices{0};
std::mutex lastDestroyedMutex;
std::vector<HwCall> lastDestroyedCalls;

// A dispatch that does not finish within this bound is a hung test.
constexpr auto kDispatchBound = std::chrono::seconds(10);

FakeHardware* AsFake(void* hw) { return static_cast<FakeHardware*>(hw); }

// Dispatches this thread is running inside the interrupt lock.
thread_local int interruptLockDepth = 0;

std::mutex breachesMutex;
std::vector<std::string> breaches;

}  // namespace

const char* HwOpName(HwOp op) { return RuleOf(op).name; }

std::vector<std::string> TakeLockRuleBreaches() {
  std::lock_guard<std::mutex> lock(breachesMutex);
  std::vector<std::string> taken;
  taken.swap(breaches);
  return taken;
}

// interruptLockDepth is per thread, so just the calls made on the interrupt thread during a job
// count as holding the interrupt lock.
void FakeHardware::CheckLockRules(HwOp op) {
  const unsigned held = hwcheck::CoreLocksHeld(port_) | (interruptLockDepth != 0 ? kHwIntrLock : 0u);
  std::string breach = hwcheck::LockBreach(op, held);
  if (breach.empty()) return;
  std::lock_guard<std::mutex> hold(breachesMutex);
  breaches.push_back(std::move(breach));
}

HwOptions& NextHwOptions() {
  static HwOptions options;
  return options;
}

int CreatedDevices() { return createdDevices.load(); }
int DestroyedDevices() { return destroyedDevices.load(); }

std::vector<HwCall> CallsOfLastDestroyedDevice() {
  std::lock_guard<std::mutex> lock(lastDestroyedMutex);
  return lastDestroyedCalls;
}

// The thread can enter InterruptLoop before the constructor ends, so the members the loop uses
// must be declared ahead of interruptThread_ to be initialised first.
FakeHardware::FakeHardware(PortContext* port) : port_(port), interruptThread_([this] { InterruptLoop(); }) {}

// The thread must be joined before the members it uses go away. Jobs still queued are dropped, and
// the destructor must not run on the interrupt thread, which cannot join itself.
FakeHardware::~FakeHardware() {
  {
    // Set under the mutex, so the loop cannot test stop_, miss the change and then sleep through
    // the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  interruptThread_.join();
}

FakeHardware* FakeHardware::Of(PortContext* port) { return AsFake(port->hwContext); }

// Checks the locks, runs a waiting hook and logs last, with mutex_ free during the hook. Calls the
// hook itself makes into the entries therefore appear in the log before the call that set it off.
void FakeHardware::Record(HwOp op, DWORD arg, DWORD result, bool nullBuffer) {
  CheckLockRules(op);
  RunHook(op, arg);
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({op, arg, result, nullBuffer});
}

void FakeHardware::SetOpenResult(BOOL result) {
  std::lock_guard<std::mutex> lock(mutex_);
  openResult_ = result;
}

void FakeHardware::SetLineSettingsResult(BOOL result) {
  std::lock_guard<std::mutex> lock(mutex_);
  lineSettingsResult_ = result;
}

void FakeHardware::SetControlResult(BOOL result) {
  std::lock_guard<std::mutex> lock(mutex_);
  controlResult_ = result;
}

void FakeHardware::SetInfraredOnResult(BOOL result) {
  std::lock_guard<std::mutex> lock(mutex_);
  infraredOnResult_ = result;
}

// Takes a reference so that the member is read under the mutex; passed by value it would be read
// by the caller before the lock.
BOOL FakeHardware::Scripted(const BOOL& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  return result;
}

// Answers a service request that HwTransmit had to leave open. For example, HwTransmit with a
// count of 0 while the result is FALSE sets serviceAsked_; SetSendNowResult(TRUE) then clears it
// and posts one IrqTx, and a second SetSendNowResult(TRUE) posts none.
void FakeHardware::SetSendNowResult(BOOL result) {
  bool serve = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sendNowResult_ = result;
    serve = result != FALSE && serviceAsked_;
    if (serve) serviceAsked_ = false;
  }
  if (serve) InterruptAsync(IrqTx);
}

void FakeHardware::SetPowerResults(DWORD suspend, DWORD resume) {
  std::lock_guard<std::mutex> lock(mutex_);
  suspendResult_ = suspend;
  resumeResult_ = resume;
}

void FakeHardware::SetModemStatus(DWORD status) {
  std::lock_guard<std::mutex> lock(mutex_);
  modemStatus_ = status;
}

// Replaces errors not yet read rather than adding to them; HwLineState returns them once and then
// clears them.
void FakeHardware::SetLineErrors(DWORD errors) {
  std::lock_guard<std::mutex> lock(mutex_);
  lineErrors_ = errors;
}

void FakeHardware::SetModemEventRaises(DWORD events) {
  std::lock_guard<std::mutex> lock(mutex_);
  modemEventRaises_ = events;
}

void FakeHardware::PushReceived(const std::vector<BYTE>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.insert(received_.end(), bytes.begin(), bytes.end());
}

size_t FakeHardware::ReceivedBacklog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

void FakeHardware::SetTransmitRoom(DWORD bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  transmitRoom_ = bytes;
}

// Adds room and waits for the dispatch that may use it. An unlimited room stays as it is, since
// adding to kUnlimited would turn it into an ordinary count.
void FakeHardware::GrantTransmitRoom(DWORD bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (transmitRoom_ != kUnlimited) transmitRoom_ += bytes;
  }
  Interrupt(IrqTx);
}

std::vector<BYTE> FakeHardware::Transmitted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return transmitted_;
}

// Ticket and queue position are given under one lock, so jobs run in ticket order. The bits are
// shared: after two quick posts the first dispatch can take both, and the second then finds none.
std::uint64_t FakeHardware::Post(DWORD bits, void (*fn)(PortContext*, void*), void* argument) {
  std::uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingIntr_ |= bits;
    ticket = ++posted_;
    jobs_.push_back({ticket, fn, argument});
  }
  wake_.notify_all();
  return ticket;
}

// One thread finishes the jobs in order, so completed_ at 5 means ticket 5 and those before it are
// done. On the interrupt thread this would wait for a job that cannot start, until the bound
// passes and the process aborts.
void FakeHardware::AwaitJob(std::uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!done_.wait_for(lock, kDispatchBound, [&] { return completed_ >= ticket; })) {
    std::fprintf(stderr, "fake hardware: a dispatch did not finish\n");
    std::abort();
  }
}

void FakeHardware::Interrupt(DWORD bits) { AwaitJob(Post(bits, nullptr, nullptr)); }

void FakeHardware::InterruptAsync(DWORD bits) { Post(bits, nullptr, nullptr); }

// Adds no bits; fn runs in place of the dispatch, with intrLock_ held, and has finished when this
// returns.
void FakeHardware::RunOnInterruptThread(void (*fn)(PortContext*, void*), void* argument) {
  AwaitJob(Post(0, fn, argument));
}

void FakeHardware::InterruptLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    Job job = jobs_.front();
    jobs_.pop_front();
    // The job calls entries that lock mutex_ themselves, so it must not be held across the job.
    lock.unlock();
    {
      std::lock_guard<std::recursive_mutex> intr(intrLock_);
      ++interruptLockDepth;
      if (job.fn != nullptr) {
        job.fn(port_, job.argument);
      } else {
        DispatchInterrupts(port_);
      }
      --interruptLockDepth;
    }
    lock.lock();
    // Published after intrLock_ is released, so a waiter that returns finds its job over. Several
    // threads may wait for different tickets, hence notify_all.
    completed_ = job.ticket;
    done_.notify_all();
  }
}

// A hook runs once, for the first call whose op and arg both match; arg is what the entry passes
// to Record, such as the offered count for Receive. Equal hooks are used up in the order they were
// added, one per call.
void FakeHardware::OnNextCall(HwOp op, DWORD arg, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hooks_.push_back({op, arg, std::move(hook)});
}

// The hook is removed from the list before it runs, so it may register another one, or make the
// same call again without setting itself off.
void FakeHardware::RunHook(HwOp op, DWORD arg) {
  std::function<void()> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const Hook& h) { return h.op == op && h.arg == arg; });
    if (it == hooks_.end()) return;
    run = std::move(it->run);
    hooks_.erase(it);
  }
  run();
}

std::vector<HwCall> FakeHardware::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<HwCall> FakeHardware::CallsOf(HwOp op) {
  std::vector<HwCall> result;
  for (const HwCall& call : Calls()) {
    if (call.op == op) result.push_back(call);
  }
  return result;
}

std::vector<HwOp> FakeHardware::Ops(std::initializer_list<HwOp> kinds) {
  std::vector<HwOp> result;
  for (const HwCall& call : Calls()) {
    if (std::find(kinds.begin(), kinds.end(), call.op) != kinds.end()) result.push_back(call.op);
  }
  return result;
}

size_t FakeHardware::Count(HwOp op) { return CallsOf(op).size(); }

void FakeHardware::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

DCB FakeHardware::LastLineSettings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastLineSettings_;
}

bool FakeHardware::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

// Takes over binding unless it is null: a failed create frees it here, a successful one leaves it
// to HwDestroy. The caller must not free it in either case.
void* FakeHardware::HwCreate(LPCWSTR, PortContext* port, HwBinding* binding) {
  if (binding == nullptr) return nullptr;
  binding->deviceIndex = 0;
  FakeHardware* fake = NextHwOptions().failCreate ? nullptr : kernel::NewObject<FakeHardware>(port);
  if (fake == nullptr) {
    kernel::FreeMemory(binding);
    return nullptr;
  }
  fake->binding_ = binding;
  createdDevices.fetch_add(1);
  fake->Record(HwOp::Create);
  return fake;
}

BOOL FakeHardware::HwStart(void* hw) {
  if (hw == nullptr) return TRUE;
  AsFake(hw)->Record(HwOp::Start);
  return TRUE;
}

BOOL FakeHardware::HwDestroy(void* hw) {
  if (hw == nullptr) return FALSE;
  FakeHardware* fake = AsFake(hw);
  fake->Record(HwOp::Destroy);
  {
    std::lock_guard<std::mutex> lock(lastDestroyedMutex);
    lastDestroyedCalls = fake->Calls();
  }
  HwBinding* binding = fake->binding_;
  kernel::DeleteObject(fake);
  if (binding != nullptr) kernel::FreeMemory(binding);
  // Raised last: a test that sees the new count finds the device gone and its log stored.
  destroyedDevices.fetch_add(1);
  return TRUE;
}

BOOL FakeHardware::HwOpenPort(void* hw) {
  if (hw == nullptr) return FALSE;
  FakeHardware* fake = AsFake(hw);
  BOOL result;
  {
    // The result is settled before Record, so a hook that calls SetOpenResult changes the next
    // open and not this one.
    std::lock_guard<std::mutex> lock(fake->mutex_);
    result = fake->openResult_;
    fake->open_ = result != FALSE;
  }
  fake->Record(HwOp::OpenPort, 0, static_cast<DWORD>(result));
  return result;
}

BOOL FakeHardware::HwClosePort(void* hw) {
  if (hw == nullptr) return FALSE;
  FakeHardware* fake = AsFake(hw);
  {
    std::lock_guard<std::mutex> lock(fake->mutex_);
    fake->open_ = false;
  }
  fake->Record(HwOp::ClosePort);
  return TRUE;
}

// Checks the lock rules without Record, so these calls reach neither the log nor the hooks.
// Reading and clearing happen under one lock, so a bit posted in between is not lost.
DWORD FakeHardware::HwTakeInterrupts(void* hw) {
  if (hw == nullptr) return 0;
  FakeHardware* fake = AsFake(hw);
  fake->CheckLockRules(HwOp::TakeInterrupts);
  std::lock_guard<std::mutex> lock(fake->mutex_);
  DWORD bits = fake->pendingIntr_;
  fake->pendingIntr_ = 0;
  return bits;
}

// On entry count is the room in buffer, on return the number stored: with 10 offered and 3 bytes
// queued it becomes 3, and the log holds 10 and 3.
DWORD FakeHardware::HwReceive(void* hw, BYTE* buffer, DWORD* count) {
  if (hw == nullptr) return 0;
  FakeHardware* fake = AsFake(hw);
  DWORD offered = *count;
  DWORD stored = 0;
  {
    std::lock_guard<std::mutex> lock(fake->mutex_);
    while (stored < offered && !fake->received_.empty()) {
      buffer[stored++] = fake->received_.front();
      fake->received_.pop_front();
    }
  }
  *count = stored;
  fake->Record(HwOp::Receive, offered, stored);
  return 0;
}

void FakeHardware::HwTransmit(void* hw, const BYTE* buffer, DWORD* count) {
  if (hw == nullptr) return;
  FakeHardware* fake = AsFake(hw);
  DWORD offered = *count;
  DWORD accepted;
  bool unlimited;
  {
    std::lock_guard<std::mutex> lock(fake->mutex_);
    unlimited = fake->transmitRoom_ == kUnlimited;
    // With an offer of 10 and a room of 4, 4 bytes are taken and the room falls to 0. kUnlimited
    // is a marker and is not counted down.
    accepted = std::min(offered, fake->transmitRoom_);
    if (fake->transmitRoom_ != kUnlimited) fake->transmitRoom_ -= accepted;
    if (accepted != 0) fake->transmitted_.insert(fake->transmitted_.end(), buffer, buffer + accepted);
  }
  *count = accepted;
  fake->Record(HwOp::Transmit, offered, accepted, buffer == nullptr);
  // Without a room limit the "FIFO" drains at once and asks for more.
  if (accepted != 0 && unlimited) fake->InterruptAsync(IrqTx);
  // An offer of nothing with a real buffer asks to be served again. If HwSendNow would succeed
  // now, IrqTx follows at once; otherwise the request waits in serviceAsked_ for SetSendNowResult.
  if (offered == 0 && buffer != nullptr) {
    bool serve = false;
    {
      std::lock_guard<std::mutex> lock(fake->mutex_);
      serve = fake->sendNowResult_ != FALSE;
      if (!serve) fake->serviceAsked_ = true;
    }
    if (serve) fake->InterruptAsync(IrqTx);
  }
}

void FakeHardware::HwModemEvent(void* hw) {
  if (hw == nullptr) return;
  FakeHardware* fake = AsFake(hw);
  fake->Record(HwOp::ModemEvent);
  DWORD events;
  {
    std::lock_guard<std::mutex> lock(fake->mutex_);
    events = fake->modemEventRaises_;
  }
  if (events != 0) RaiseCommEvents(fake->port_, events);
}

void FakeHardware::HwLineEvent(void* hw) {
  if (hw != nullptr) AsFake(hw)->Record(HwOp::LineEvent);
}

DWORD FakeHardware::HwRxBufferBytes(void* hw) {
  if (hw == nullptr) return 0;
  AsFake(hw)->Record(HwOp::RxBufferBytes);
  return NextHwOptions().rxBufferBytes;
}

DWORD FakeHardware::HwSuspend(void* hw) {
  if (hw == nullptr) return 0;
  FakeHardware* fake = AsFake(hw);
  fake->Record(HwOp::Suspend);
  // Read after Record, so a hook on this call can still choose its result through SetPowerResults;
  // HwResume and HwInfraredOn read theirs at the same point.
  std::lock_guard<std::mutex> lock(fake->mutex_);
  return fake->suspendResult_;
}

DWORD FakeHardware::HwResume(void* hw) {
  if (hw == nullptr) return 0;
  FakeHardware* fake = AsFake(hw);
  fake->Record(HwOp::Resume);
  std::lock_guard<std::mutex> lock(fake->mutex_);
  return fake->resumeResult_;
}

void FakeHardware::HwDtrOff(void* hw) {
  if (hw != nullptr) AsFake(hw)->Record(HwOp::DtrOff);
}

void FakeHardware::HwDtrOn(void* hw) {
  if (hw != nullptr) AsFake(hw)->Record(HwOp::DtrOn);
}

void FakeHardware::HwRtsOff(void* hw) {
  if (hw != nullptr) AsFake(hw)->Record(HwOp::RtsOff);
}

void FakeHardware::HwRtsOn(void* hw) {
  if (hw != nullptr) AsFake(hw)->Record(HwOp::RtsOn);
}

BOOL FakeHardware::HwInfraredOn(void* hw, DWORD baudRate) {
  if (hw == nullptr) return TRUE;
  FakeHardware* fake = AsFake(hw);
  fake->Record(HwOp::InfraredOn, baudRate);
  std::lock_guard<std::mutex> lock(fake->mutex_);
  return fake->infraredOnResult_;
}

BOOL FakeHardware::HwInfraredOff(void* hw) {
  if (hw != nullptr) AsFake(hw)->Record(HwOp::InfraredOff);
  return TRUE;
}

void FakeHardware::HwBreakOff(void* hw) {
  if (hw != nullptr) AsFake(hw)->Record(HwOp::BreakOff);
}

void FakeHardware::HwBreakOn(void* hw) {
  if (hw != nullptr) AsFake(hw)->Record(HwOp::BreakOn);
}

BOOL FakeHardware::HwSendNow(void* hw, BYTE character) {
  if (hw == nullptr) return TRUE;
  FakeHardware* fake = AsFake(hw);
  const BOOL result = fake->Scripted(fake->sendNowResult_);
  fake->Record(HwOp::SendNow, character, static_cast<DWORD>(result));
  return result;
}

DWORD FakeHardware::HwLineState(void* hw, COMSTAT* status) {
  if (hw == nullptr || status == nullptr) return 0xFFFFFFFFu;
  FakeHardware* fake = AsFake(hw);
  fake->Record(HwOp::LineState);
  std::lock_guard<std::mutex> lock(fake->mutex_);
  // The hold flag is the reverse of the line: with MS_CTS_ON clear in modemStatus_ it is 1. Fields
  // not set here keep the caller's values.
  status->fCtsHold = (fake->modemStatus_ & MS_CTS_ON) == 0;
  status->fDsrHold = 0;
  status->cbInQue = 0;
  status->cbOutQue = 0;
  DWORD errors = fake->lineErrors_;
  fake->lineErrors_ = 0;
  return errors;
}

void FakeHardware::HwResetPort(void* hw) {
  if (hw != nullptr) AsFake(hw)->Record(HwOp::ResetPort);
}

void FakeHardware::HwModemLines(void* hw, DWORD* modemStatus) {
  if (hw == nullptr || modemStatus == nullptr) return;
  FakeHardware* fake = AsFake(hw);
  fake->Record(HwOp::ModemLines);
  std::lock_guard<std::mutex> lock(fake->mutex_);
  *modemStatus = fake->modemStatus_;
}

// Recognisable values, so that a test sees the whole record came through.
void FakeHardware::HwProperties(void* hw, COMMPROP* properties) {
  if (hw == nullptr || properties == nullptr) return;
  AsFake(hw)->Record(HwOp::Properties);
  std::memset(properties, 0, sizeof(*properties));
  properties->wPacketLength = sizeof(COMMPROP);
  properties->dwMaxBaud = 0x10000000;
  properties->dwProvSpec2 = 0xA5A5A5A5u;
  properties->wcProvChar[0] = u'Z';
}

BOOL FakeHardware::HwDiscard(void* hw, DWORD purgeFlags) {
  if (hw == nullptr) return FALSE;
  AsFake(hw)->Record(HwOp::Discard, purgeFlags);
  return TRUE;
}

BOOL FakeHardware::HwLineSettings(void* hw, DCB* dcb) {
  if (hw == nullptr || dcb == nullptr) return FALSE;
  FakeHardware* fake = AsFake(hw);
  BOOL result;
  {
    std::lock_guard<std::mutex> lock(fake->mutex_);
    result = fake->lineSettingsResult_;
    // The settings are kept even when the scripted result is FALSE, so LastLineSettings shows the
    // last attempt.
    fake->lastLineSettings_ = *dcb;
  }
  fake->Record(HwOp::LineSettings, dcb->BaudRate, static_cast<DWORD>(result));
  return result;
}

BOOL FakeHardware::HwTimeouts(void* hw, COMMTIMEOUTS* timeouts) {
  if (hw != nullptr) AsFake(hw)->Record(HwOp::Timeouts, timeouts != nullptr ? timeouts->ReadIntervalTimeout : 0);
  return TRUE;
}

// The buffers are ignored and the returned byte count is not written; the log keeps just the code
// and the result.
BOOL FakeHardware::HwControl(void* hw, DWORD code, BYTE*, DWORD, BYTE*, DWORD, DWORD*) {
  if (hw == nullptr) return FALSE;
  FakeHardware* fake = AsFake(hw);
  const BOOL result = fake->Scripted(fake->controlResult_);
  fake->Record(HwOp::Control, code, static_cast<DWORD>(result));
  return result;
}

namespace {

constexpr HwFunctionTable MakeFakeHwTable() {
  HwFunctionTable table{};
  table.HwCreate = FakeHardware::HwCreate;
  table.HwStart = FakeHardware::HwStart;
  table.HwDestroy = FakeHardware::HwDestroy;
  table.HwOpenPort = FakeHardware::HwOpenPort;
  table.HwClosePort = FakeHardware::HwClosePort;
  table.HwTakeInterrupts = FakeHardware::HwTakeInterrupts;
  table.HwReceive = FakeHardware::HwReceive;
  table.HwTransmit = FakeHardware::HwTransmit;
  table.HwModemEvent = FakeHardware::HwModemEvent;
  table.HwLineEvent = FakeHardware::HwLineEvent;
  table.HwRxBufferBytes = FakeHardware::HwRxBufferBytes;
  table.HwSuspend = FakeHardware::HwSuspend;
  table.HwResume = FakeHardware::HwResume;
  table.HwDtrOff = FakeHardware::HwDtrOff;
  table.HwDtrOn = FakeHardware::HwDtrOn;
  table.HwRtsOff = FakeHardware::HwRtsOff;
  table.HwRtsOn = FakeHardware::HwRtsOn;
  table.HwInfraredOn = FakeHardware::HwInfraredOn;
  table.HwInfraredOff = FakeHardware::HwInfraredOff;
  table.HwBreakOff = FakeHardware::HwBreakOff;
  table.HwBreakOn = FakeHardware::HwBreakOn;
  table.HwSendNow = FakeHardware::HwSendNow;
  table.HwLineState = FakeHardware::HwLineState;
  table.HwResetPort = FakeHardware::HwResetPort;
  table.HwModemLines = FakeHardware::HwModemLines;
  table.HwProperties = FakeHardware::HwProperties;
  table.HwDiscard = FakeHardware::HwDiscard;
  table.HwLineSettings = FakeHardware::HwLineSettings;
  table.HwTimeouts = FakeHardware::HwTimeouts;
  table.HwControl = FakeHardware::HwControl;
  return table;
}

}  // namespace

const HwFunctionTable kFakeHwTable = MakeFakeHwTable();

}  // namespace fake

// Gives each binding the fake's table. The binding then passes to HwCreate, which sets its index
// to 0 whatever deviceIndex was given here.
HwBinding* CreateHwBinding(DWORD deviceIndex) {
  auto* binding = static_cast<HwBinding*>(kernel::AllocateZeroedMemory(sizeof(HwBinding)));
  if (binding == nullptr) return nullptr;
  binding->deviceIndex = deviceIndex;
  binding->table = &fake::kFakeHwTable;
  return binding;
}
