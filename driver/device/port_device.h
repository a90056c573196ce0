// The abstract hardware side of one serial port: registry settings, bus
// access, device power and the power manager's requests, the resume report,
// the interrupt-type bits handed to the serial core's dispatcher, line
// settings with rollback of refused values, received-byte filtering and comm
// events. The UART operations are abstract; the UART classes implement them.
//
// intrLock and deviceLock take their places in the driver's one lock order,
// written in driver/core/port_records.h. Both are recursive: the dispatcher
// calls TakePendingInterrupts with intrLock held, and UpdateLineSettings holds
// deviceLock across UART operations that take it again.
#pragma once

#include <atomic>

#include "driver/core/hw_function_table.h"
#include "driver/device/device_key.h"
#include "driver/device/resume_reporter.h"
#include "platform/comm_records.h"
#include "platform/kernel.h"
#include "platform/types.h"

struct PortContext;

// Device states D0, D3 and D4.
constexpr BYTE kSupportedPowerStates = 0x19;
constexpr DWORD kDefaultThreadPriority = 159;
constexpr DWORD kResumeReporterExitWaitMs = 1000;

struct BaudDivisor {
  DWORD baudRate;
  DWORD divisor;
};
constexpr int kBaudDivisorRows = 23;
// In ascending order of rate. The slow rates keep the divisors the part has
// always been given, not the rounded quotients of 115200 by the rate.
extern const BaudDivisor BaudDivisorTable[kBaudDivisorRows];

// The power arbiter's callback: applies the state to the device given as
// context and answers the state reached; without a context it answers the
// state unchanged.
int PowerStateCallback(void* context, int state);

class PortDevice {
 public:
  PortDevice(const PortDevice&) = delete;
  PortDevice& operator=(const PortDevice&) = delete;

  // Calling order kept by the system: construction, Setup (the object is
  // destroyed when it fails), Start, any number of OpenDevice ... CloseDevice
  // pairs, destruction.
  virtual ~PortDevice();
  // FALSE without a device key, a resume reporter with its event, or a power
  // arbiter. A missing bus handle does not fail it.
  virtual BOOL Setup();
  // ArmInterrupts(TRUE), then the result of ArmModem(TRUE).
  virtual BOOL Start();
  virtual void ResetDevice();
  // FALSE when already open; otherwise takes a power claim, loads the default
  // line settings and arms the line status, receive and transmit sides.
  virtual BOOL OpenDevice();
  // FALSE when not open; otherwise disarms in reverse order and releases the
  // claim.
  virtual BOOL CloseDevice();
  // Answers IOCTL_POWER_CAPABILITIES and IOCTL_POWER_SET; every refusal sets
  // last error 87. The buffers are the caller's.
  virtual BOOL HandleControl(DWORD code, BYTE* input, DWORD inputSize, BYTE* output, DWORD outputSize,
                             DWORD* bytesReturned);
  virtual BOOL ResetPowerState();
  // The system's suspend and resume notifications. Unless the power manager
  // has taken over the device's power, they save / restore the hardware and
  // set the bus power to D4 / D0. SystemResume takes no lock and waits for
  // nothing: the resume is reported later by the resume reporter.
  virtual BOOL SystemSuspend();
  virtual BOOL SystemResume();
  // Applies a state asked for by the power arbiter; FALSE (state kept) without
  // a bus handle or when the bus refuses.
  virtual BOOL ChangePowerState(CEDEVICE_POWER_STATE state);
  // Copy aside / write back the hardware state that a power-down loses. Run on
  // the power paths, which take no lock.
  virtual void SaveHardwareState() = 0;
  virtual void RestoreHardwareState() = 0;
  virtual CEDEVICE_POWER_STATE CurrentPowerState();
  virtual POWER_CAPABILITIES* CopyPowerCaps(POWER_CAPABILITIES* caps);
  // Base: clears pendingIntr under intrLock.
  virtual BOOL ArmInterrupts(BOOL enable);
  // Records the bits, reports a pending resume (outside intrLock), then runs
  // DispatchInterrupts under intrLock. Called by the interrupt thread and by
  // the resume reporter (with 0).
  virtual BOOL PostInterrupts(DWORD bits);
  // Takes and clears pendingIntr under intrLock (HwTakeInterrupts).
  virtual DWORD TakePendingInterrupts();
  // Hands the comm events to the core; announces carrier on a closed port to
  // the platform (notification 9). Always TRUE.
  virtual BOOL ReportEvents(DWORD events, DWORD modemStatus);
  // FALSE when the byte is to be dropped; may replace it by ErrorChar.
  virtual BOOL FilterReceivedByte(BYTE* byte, BOOL parityError);
  // PURGE_RXCLEAR flushes the receiver, then PURGE_TXCLEAR the transmitter.
  // Always TRUE.
  virtual BOOL DiscardData(DWORD purgeFlags);

  // UART operations. Those that touch the chip take deviceLock themselves.
  virtual BOOL ArmTransmit(BOOL init) = 0;
  // count: in the bytes offered, out the bytes taken. Must not block.
  virtual void FillTransmitter(const BYTE* buffer, DWORD* count) = 0;
  // Answers FALSE when the byte could not be placed within the bound (it is
  // then not sent): at once inside a dispatch, else after kSendByteBoundMs.
  virtual BOOL SendByteNow(BYTE byte) = 0;
  virtual BOOL SetTxEmptyInterrupt(BOOL enable) = 0;
  virtual void FlushTransmitter() = 0;
  virtual BOOL ArmReceive(BOOL init) = 0;
  // "RxBufferSize"; the core sizes its receive ring from it.
  virtual DWORD RxBufferBytes();
  // count: in the room, out the bytes stored. Must not block. Answers 0.
  virtual DWORD DrainReceiver(BYTE* buffer, DWORD* count) = 0;
  virtual void FlushReceiver() = 0;
  virtual BOOL ArmModem(BOOL init) = 0;
  virtual void HandleModemChange() = 0;
  // MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON as the lines are now.
  virtual DWORD ReadModemLines() = 0;
  virtual void DriveDtr(BOOL on) = 0;
  virtual void DriveRts(BOOL on) = 0;
  // Read the modem lines afresh.
  virtual BOOL CtsIsLow();
  virtual BOOL DsrIsLow();
  virtual BOOL ArmLineStatus(BOOL init) = 0;
  // Answers the line status register.
  virtual BYTE HandleLineStatus() = 0;
  virtual void DriveBreak(BOOL on) = 0;
  // FALSE when the value cannot be set; the previous one is then kept.
  virtual BOOL ProgramBaudRate(DWORD baudRate, BOOL infrared) = 0;
  virtual BOOL ProgramByteSize(BYTE byteSize) = 0;
  virtual BOOL ProgramParity(BYTE parity) = 0;
  virtual BOOL ProgramStopBits(BYTE stopBits) = 0;

  // FALSE without change when closed, for a null pointer or a DCBlength other
  // than 28. Otherwise stores all of newDcb, except a baud rate, byte size,
  // parity or stop bits that the hardware refused (FALSE); takes deviceLock.
  virtual BOOL UpdateLineSettings(const DCB* newDcb);
  // Properties, wired mode and 9600 8N1; answers the last hardware call.
  // Takes no lock: runs from OpenDevice before the core uses the port.
  virtual BOOL LoadDefaults();
  // Exact match in BaudDivisorTable; divisor may be null.
  virtual BOOL LookupDivisor(DWORD baudRate, DWORD* divisor);
  virtual void SetInterfaceMode(BOOL infrared, BOOL wired);
  virtual void GetInterfaceMode(BOOL* infrared, BOOL* wired);
  // Accumulates the CE_ bits under deviceLock and raises EV_ERR; 0 does nothing.
  virtual void NotifyLineError(DWORD errors);
  virtual DWORD GetAndClearLineErrors();

  // For assertions of the table's lock rules: the core's port and the lock
  // held for each dispatch.
  PortContext* CoreContext() const { return coreContext; }
  kernel::Lock* InterruptLock() { return &intrLock; }

 protected:
  // Only derived classes construct it. Nothing here fails: what is missing
  // shows in the result of Setup.
  PortDevice(LPCWSTR activePath, PortContext* coreContext, HwBinding* binding);

  // Stops and destroys the resume reporter (bounded: 1000 ms, then
  // terminated). The destructor does it at the latest; a derived destructor
  // calls it first so that no resume report runs while the derived part is
  // being taken down.
  void StopResumeReporter();

  // Set at construction, then read only.
  DeviceKey deviceKey;
  PortContext* coreContext;

 public:
  // Set at construction; HwDestroy reads it to free the binding.
  HwBinding* binding;

 protected:
  HANDLE busHandle;  // set at construction; null when none
  // 1 between a successful OpenDevice and the matching CloseDevice; changed
  // only by atomic exchange.
  std::atomic<DWORD> isOpen;
  // Written by ChangePowerState (on the arbiter's thread) and ResetPowerState,
  // read anywhere: atomic.
  std::atomic<int> powerState;
  // Written by HandleControl, read by SystemSuspend / SystemResume on the
  // system's thread: atomic.
  std::atomic<DWORD> powerByRequest;
  POWER_CAPABILITIES powerCaps;  // set by ResetPowerState (Setup), then read only
  // Set by SystemResume and ChangePowerState, consumed by atomic exchange in
  // PostInterrupts.
  std::atomic<DWORD> resumed;
  ResumeReporter* resumeReporter;  // owned; set by Setup
  HANDLE powerArbiter;             // set by Setup; INVALID_HANDLE_VALUE when none
  // Taken by OpenDevice, released by CloseDevice: only the thread that won the
  // isOpen exchange touches it.
  DWORD powerClaim;

 public:
  // Serialises hardware access, changes of dcb and lineErrors. The binding's
  // forwarders may take it around their reads of dcb.
  kernel::Lock deviceLock;

 protected:
  DWORD pendingIntr;  // guarded by intrLock
  // Guards pendingIntr; held for each whole DispatchInterrupts run.
  kernel::Lock intrLock;
  DWORD threadPriority;  // "Priority256"; set at construction, then read only

 public:
  // The line settings as the hardware has them. Changed under deviceLock by
  // UpdateLineSettings; LoadDefaults sets five members before the core uses
  // the port.
  DCB dcb;
  // The properties reported to applications; set by LoadDefaults.
  COMMPROP commProp;

 protected:
  // The flags of the last SetInterfaceMode; set and read on different
  // application threads: atomic.
  std::atomic<BOOL> irMode;
  std::atomic<BOOL> wiredMode;
  DWORD rxBufferSize;  // "RxBufferSize"; set by Setup, then read only
  DWORD lineErrors;    // guarded by deviceLock
};
