// A scriptable hardware side for the serial core's tests: a HwFunctionTable
// whose context is a FakeHardware, and the CreateHwBinding that names it.
//
// It records every call with its arguments, hands the core the received bytes
// a test pushes, accepts transmitted bytes only as far as the test grants
// room, can refuse HwOpenPort or HwLineSettings, and runs each dispatch on an
// interrupt thread of its own, inside a recursive lock, through
// DispatchInterrupts, as the device's interrupt thread would.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/core/hw_entry_rules.h"
#include "driver/core/hw_function_table.h"
#include "platform/comm_records.h"
#include "platform/types.h"

namespace fake {

// The table's entries. TakeInterrupts is checked but not recorded.
using HwOp = HwEntry;
const char* HwOpName(HwOp op);

struct HwCall {
  HwOp op;
  DWORD arg;     // offered count, character, flags, code or baud rate; 0 when none
  DWORD result;  // bytes stored or accepted; 0 when none
  bool nullBuffer;
};

// Read by HwCreate for the next port; tests set it before COM_Init.
struct HwOptions {
  bool failCreate = false;
  DWORD rxBufferBytes = 0;
};
HwOptions& NextHwOptions();

// Each entry checks, as it is called, the rules of driver/core/hw_entry_rules.h
// for the core locks the caller holds and those it must not hold; a breach is
// kept here (as text naming the entry and the lock) until taken.
std::vector<std::string> TakeLockRuleBreaches();

// Every HwCreate and HwDestroy since the process started.
int CreatedDevices();
int DestroyedDevices();
// The call record of the device HwDestroy freed last, ending with Destroy.
std::vector<HwCall> CallsOfLastDestroyedDevice();

constexpr DWORD kUnlimited = 0xFFFFFFFFu;

class FakeHardware {
 public:
  explicit FakeHardware(PortContext* port);
  ~FakeHardware();
  FakeHardware(const FakeHardware&) = delete;
  FakeHardware& operator=(const FakeHardware&) = delete;

  static FakeHardware* Of(PortContext* port);

  // Script: what the next calls answer.
  void SetOpenResult(BOOL result);
  void SetLineSettingsResult(BOOL result);
  void SetControlResult(BOOL result);
  void SetInfraredOnResult(BOOL result);
  void SetSendNowResult(BOOL result);
  void SetPowerResults(DWORD suspend, DWORD resume);
  void SetModemStatus(DWORD status);
  void SetLineErrors(DWORD errors);
  void SetModemEventRaises(DWORD events);  // HwModemEvent raises these comm events

  // Received bytes, taken by HwReceive.
  void PushReceived(const std::vector<BYTE>& bytes);
  size_t ReceivedBacklog();

  // Transmit room: bytes HwTransmit accepts before it is full. Granting room
  // reports IrqTx, as a drained FIFO would. With kUnlimited (the default)
  // every call that accepted bytes is followed by an IrqTx of its own. An
  // offer of 0 bytes with a buffer asks for one IrqTx, as a transmitter with
  // room gives it; while SetSendNowResult(FALSE) holds (no room), it comes
  // once SetSendNowResult(TRUE) gives room again.
  void SetTransmitRoom(DWORD bytes);
  void GrantTransmitRoom(DWORD bytes);
  std::vector<BYTE> Transmitted();

  // Records interrupt-type bits and runs a dispatch on the interrupt thread;
  // Interrupt waits until that dispatch has finished.
  void Interrupt(DWORD bits);
  void InterruptAsync(DWORD bits);
  // Runs fn on the interrupt thread inside the interrupt lock.
  void RunOnInterruptThread(void (*fn)(PortContext*, void*), void* argument);

  // Runs hook once, on the calling thread, when op is next recorded with arg
  // (for HwSendNow the character, for HwLineSettings the baud rate).
  void OnNextCall(HwOp op, DWORD arg, std::function<void()> hook);

  std::vector<HwCall> Calls();
  std::vector<HwCall> CallsOf(HwOp op);
  std::vector<HwOp> Ops(std::initializer_list<HwOp> kinds);
  size_t Count(HwOp op);
  void ClearCalls();
  DCB LastLineSettings();
  bool IsOpen();

  // Entry points of the table, in slot order.
  static void* HwCreate(LPCWSTR activePath, PortContext* port, HwBinding* binding);
  static BOOL HwStart(void* hw);
  static BOOL HwDestroy(void* hw);
  static BOOL HwOpenPort(void* hw);
  static BOOL HwClosePort(void* hw);
  static DWORD HwTakeInterrupts(void* hw);
  static DWORD HwReceive(void* hw, BYTE* buffer, DWORD* count);
  static void HwTransmit(void* hw, const BYTE* buffer, DWORD* count);
  static void HwModemEvent(void* hw);
  static void HwLineEvent(void* hw);
  static DWORD HwRxBufferBytes(void* hw);
  static DWORD HwSuspend(void* hw);
  static DWORD HwResume(void* hw);
  static void HwDtrOff(void* hw);
  static void HwDtrOn(void* hw);
  static void HwRtsOff(void* hw);
  static void HwRtsOn(void* hw);
  static BOOL HwInfraredOn(void* hw, DWORD baudRate);
  static BOOL HwInfraredOff(void* hw);
  static void HwBreakOff(void* hw);
  static void HwBreakOn(void* hw);
  static BOOL HwSendNow(void* hw, BYTE character);
  static DWORD HwLineState(void* hw, COMSTAT* status);
  static void HwResetPort(void* hw);
  static void HwModemLines(void* hw, DWORD* modemStatus);
  static void HwProperties(void* hw, COMMPROP* properties);
  static BOOL HwDiscard(void* hw, DWORD purgeFlags);
  static BOOL HwLineSettings(void* hw, DCB* dcb);
  static BOOL HwTimeouts(void* hw, COMMTIMEOUTS* timeouts);
  static BOOL HwControl(void* hw, DWORD code, BYTE* input, DWORD inputSize, BYTE* output, DWORD outputSize,
                        DWORD* bytesReturned);

 private:
  struct Job {
    std::uint64_t ticket;
    void (*fn)(PortContext*, void*);  // null: DispatchInterrupts
    void* argument;
  };

  void Record(HwOp op, DWORD arg = 0, DWORD result = 0, bool nullBuffer = false);
  void CheckLockRules(HwOp op);
  void RunHook(HwOp op, DWORD arg);
  // A scripted answer, read under the mutex.
  BOOL Scripted(const BOOL& result);
  void InterruptLoop();
  std::uint64_t Post(DWORD bits, void (*fn)(PortContext*, void*), void* argument);
  void AwaitJob(std::uint64_t ticket);

  PortContext* const port_;
  HwBinding* binding_ = nullptr;

  std::mutex mutex_;  // guards everything below but the interrupt lock
  std::vector<HwCall> calls_;
  std::deque<BYTE> received_;
  std::vector<BYTE> transmitted_;
  DWORD transmitRoom_ = kUnlimited;
  BOOL openResult_ = TRUE;
  BOOL lineSettingsResult_ = TRUE;
  BOOL controlResult_ = FALSE;
  BOOL infraredOnResult_ = TRUE;
  BOOL sendNowResult_ = TRUE;
  bool serviceAsked_ = false;  // a transmit service asked for while HwSendNow refuses
  DWORD suspendResult_ = 1;
  DWORD resumeResult_ = 1;
  DWORD modemStatus_ = 0;
  DWORD lineErrors_ = 0;
  DWORD modemEventRaises_ = 0;
  DCB lastLineSettings_{};
  struct Hook {
    HwOp op;
    DWORD arg;
    std::function<void()> run;
  };
  std::vector<Hook> hooks_;
  bool open_ = false;

  // The interrupt thread's queue of dispatches.
  std::condition_variable wake_;
  std::condition_variable done_;
  DWORD pendingIntr_ = 0;
  std::deque<Job> jobs_;
  std::uint64_t posted_ = 0;
  std::uint64_t completed_ = 0;
  bool stop_ = false;

  std::recursive_mutex intrLock_;
  std::thread interruptThread_;
};

extern const HwFunctionTable kFakeHwTable;

}  // namespace fake
