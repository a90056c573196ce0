// The device for one 16550-compatible UART: finds and maps its registers,
// ties the port's system interrupt to an event and runs the interrupt service
// thread (its interruptThread member), which turns the chip's interrupt
// identification into the serial core's interrupt-type bits.
//
// Locks (both PortDevice's, both recursive): intrLock before deviceLock. A
// DispatchInterrupts run holds intrLock (and the core's flowLock when it
// throttles the far end, txLock when transmitting) while the operations below
// take deviceLock around their register sequences. Start arms the chip under
// deviceLock before the interrupt thread runs.
//
// Waits on the hardware are bounded: AwaitTransmitterEmpty by its argument,
// the drain of Start by 4096 passes, the thread stop by 1000 ms. SendByteNow
// on an application thread waits at most kSendByteBoundMs for its byte to be
// written; inside a dispatch it does not wait at all (see SendByteNow).
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/device/device_key.h"
#include "driver/device/port_device.h"
#include "driver/device/worker_thread.h"
#include "driver/uart16550/uart_registers.h"
#include "platform/types.h"

constexpr DWORD kDefaultWaterMarker = 8;
constexpr DWORD kDefaultRegStride = 1;
constexpr unsigned kStartDrainPasses = 4096;
constexpr DWORD kInterruptThreadExitWaitMs = 1000;
constexpr DWORD kSendByteBoundMs = 1000;
// SendByteNow looks at THR again at least this often while it waits.
constexpr DWORD kSendByteStepMs = 10;
constexpr DWORD kTransmitterDrainMs = 100;
// How often the interrupt thread looks at LSR while an RTS-toggle drop waits.
constexpr DWORD kRtsDropStepMs = 1;
constexpr DWORD kTxFifoDepth = kUartFifoDepth;

// IIR & Iir::kIdMask to interrupt-type bits; 0 for identifications the part
// does not define.
DWORD InterruptBitsFromIir(BYTE iir);

class Uart16550 : public PortDevice {
 public:
  // activePath may be null. The interrupt thread is created suspended; only
  // Start resumes it.
  Uart16550(LPCWSTR activePath, PortContext* coreContext, HwBinding* binding);
  // Stops the interrupt thread (1000 ms, then terminated), disables the
  // interrupt, releases the register object, the mapping and the keys.
  ~Uart16550() override;

  // Reads the interrupt description ("SysIntr" must be neither 0 nor -1),
  // ties it to intrEvent, reads "WaterMarker", then LocateRegisters and
  // MakeRegisterAccessor. A failure leaves what was made to the destructor.
  BOOL Setup() override;
  // Drains what the chip reports (at most 4096 passes), arms IER 0x0D and
  // MCR 0x08, and resumes the interrupt thread at threadPriority. FALSE only
  // when the resume fails.
  BOOL Start() override;

  void SaveHardwareState() override;
  void RestoreHardwareState() override;

  // IER 0x0D (received data, line and modem status) when enabling, 0x08
  // otherwise; clears pendingIntr first.
  BOOL ArmInterrupts(BOOL enable) override;
  // Marks the calling thread as dispatching for this device while the base
  // runs, so that SendByteNow knows it must not wait for the transmitter.
  BOOL PostInterrupts(DWORD bits) override;

  // TRUE: transmit FIFO on (16 bytes of room from then on). FALSE: gives the
  // transmitter up to 100 ms to drain.
  BOOL ArmTransmit(BOOL init) override;
  // Writes what THR has room for (16, 1 or 0 bytes), unless CTS / DSR output
  // flow control holds the data (txFlowBlocked). A count of 0 says nothing is
  // left: the THR-empty interrupt goes off; with a buffer it is raised once
  // more instead (the core's XON goes out from that service). Never waits for
  // the line. Caller
  // holds txLock (and intrLock on the interrupt path).
  void FillTransmitter(const BYTE* buffer, DWORD* count) override;
  // Puts one byte on the line ahead of the data of the write in progress. A
  // byte THR cannot take now is deferred to the next THR-empty service;
  // inside a dispatch the call returns then, elsewhere it waits (at most
  // kSendByteBoundMs) until the byte is in THR.
  BOOL SendByteNow(BYTE byte) override;
  BOOL SetTxEmptyInterrupt(BOOL enable) override;
  void FlushTransmitter() override;
  // TRUE: FIFO on with the trigger level, receive FIFO reset, IER 0x01, LSR
  // cleared. FALSE: IER 0x01 off.
  BOOL ArmReceive(BOOL init) override;
  // Moves received bytes through FilterReceivedByte into buffer until data
  // ready clears or the room is used; reports 0 bytes when FlushReceiver ran
  // meanwhile. Caller holds intrLock.
  DWORD DrainReceiver(BYTE* buffer, DWORD* count) override;
  void FlushReceiver() override;
  // TRUE: MCR = OUT2 alone, IER 0x08, MSR cleared. FALSE: MCR 0, IER 0x08 off.
  BOOL ArmModem(BOOL init) override;
  // ReadModemLines: raises the modem events and restarts a transfer held by
  // CTS / DSR flow control once the lines allow it. Caller holds intrLock.
  void HandleModemChange() override;
  // Reads MSR (clearing its change bits), raises EV_CTS / EV_DSR / EV_RING /
  // EV_RLSD for the changes it consumed and answers MSR & 0xF0. Whoever reads
  // it (an application's modem-status or comm-status request, a CtsIsLow /
  // DsrIsLow, the modem interrupt) and finds a held transfer no longer held
  // restarts it (RestartHeldTransfer), since the read took the modem
  // interrupt that would have. Outside a dispatch of this device the caller
  // holds none of the driver's locks whenever a transfer can be held:
  // FillTransmitter, the one reader under txLock, has cleared the hold first.
  DWORD ReadModemLines() override;
  void DriveDtr(BOOL on) override;
  // With RTS toggle, lowering RTS while characters are still leaving is
  // left to the interrupt thread, which lowers it once TEMT is set (or at
  // kTransmitterDrainMs, letting the rest go out with RTS low).
  void DriveRts(BOOL on) override;
  // TRUE: IER 0x04 and LCR = 8N1. FALSE: IER 0x04 off.
  BOOL ArmLineStatus(BOOL init) override;
  BYTE HandleLineStatus() override;
  void DriveBreak(BOOL on) override;
  // FALSE, touching nothing, for a rate without a divisor. The system
  // interrupt is masked while the divisor latch is open.
  BOOL ProgramBaudRate(DWORD baudRate, BOOL infrared) override;
  // ProgramByteSize takes deviceLock; ProgramParity and ProgramStopBits expect
  // the caller to hold it (UpdateLineSettings) or the port not to be in use
  // yet (LoadDefaults).
  BOOL ProgramByteSize(BYTE byteSize) override;
  BOOL ProgramParity(BYTE parity) override;
  BOOL ProgramStopBits(BYTE stopBits) override;

  // The scopes in which no interrupt-time work may run: the divisor latch
  // open, and the variant's changes of the queues it shares with its
  // handler. They nest (the variant's FlushReceiver resumes a held receiver,
  // which masks too), so the system interrupt stays masked from the start of
  // the outermost scope to its end. Each step takes deviceLock; nothing
  // without a system interrupt.
  void EnterMaskedScope();
  void LeaveMaskedScope();

  // Finds the register base from the I/O-window description ("RegStride";
  // "InterfaceType" of the active key overrides the description's), maps it
  // when it is memory. TRUE at once when already located.
  virtual BOOL LocateRegisters();
  // Creates the I/O-port or memory-mapped register object. TRUE at once when
  // it exists.
  virtual BOOL MakeRegisterAccessor();
  // Polls LSR for TEMT every millisecond up to the time given; FALSE on the
  // time-out, which its callers accept (the transmitter then drains by
  // itself). Caller holds deviceLock.
  virtual BOOL AwaitTransmitterEmpty(DWORD milliseconds);
  // Bytes THR may take now: 0, 1, or 16 once the transmit FIFO is on.
  virtual DWORD TxFifoRoom();
  // The receive FIFO trigger chosen for waterMarker: its level in bytes and
  // its FCR bits.
  virtual DWORD TriggerLevel();
  virtual BYTE TriggerBits();

  // The interrupt service loop, run by interruptThread.
  virtual DWORD RunLoop();

 protected:
  // The UART's register window: the first I/O window of the description,
  // at least eight registers of regStride long, and its interface type
  // ("InterfaceType" of the active key overriding the description's).
  BOOL ReadRegisterWindow(DEVICE_WINDOW* window, DWORD* busNumber, DWORD* interfaceType);
  // LSR, with its errors reported through NotifyLineError and a break through
  // ReportEvents(EV_BREAK). Not virtual: a variant that replaces
  // HandleLineStatus does not change the data paths that call this.
  BYTE ReadLineStatus();
  // Asks the interrupt thread to end and waits up to 1000 ms; a thread still
  // running then is terminated at once, before anything it uses is freed.
  // Does nothing without intrEvent or once done. A variant whose RunLoop differs calls it first in
  // its destructor, so that its loop never runs on a half-destroyed object.
  void StopInterruptThread();
  // The interrupt thread's wait: timed while an RTS drop is due.
  DWORD InterruptWaitMs() const;
  // Lowers RTS for a due RTS-toggle drop once the transmitter is empty or
  // the drop has waited kTransmitterDrainMs. Interrupt thread.
  void LowerRtsOnceSent();
  // FCR as last written, without the self-clearing FIFO resets, so that
  // resetting one FIFO does not reset the other again.
  BYTE FcrWithoutResets() const;

  // Set by ArmTransmit(TRUE) under deviceLock; never cleared.
  bool txFifoEnabled;
  // Auto-reset; pulsed by FillTransmitter when handed data and set when a
  // deferred byte is written; waited on by SendByteNow on application threads.
  HANDLE txSpaceEvent;
  // Set by FillTransmitter under deviceLock when output flow control holds
  // the data; cleared under deviceLock by the next FillTransmitter and by the
  // ReadModemLines that restarts the transfer.
  std::atomic<DWORD> txFlowBlocked;
  // Set by FlushReceiver without a lock, so that a DrainReceiver in progress
  // on another thread reports nothing.
  std::atomic<DWORD> rxCancelled;
  DWORD waterMarker;  // "WaterMarker"; set by Setup, then read only
  UartRegisters* regs;  // owned; null until MakeRegisterAccessor; set during Setup, then read only
  std::uintptr_t regBase;  // I/O port or mapped address; 0 until LocateRegisters
  bool regIsIo;            // false: regBase is a mapping, unmapped at destruction
  DWORD regStride;         // "RegStride"
  DeviceKey activeKey;     // the active key under HKEY_LOCAL_MACHINE; closed when the object goes
  LONG sysIntr;            // -1 = none; set during Setup, then read only
  HANDLE intrEvent;        // auto-reset, signalled by the system interrupt; null until Setup

 private:
  // Writes the byte SendByteNow deferred, when THR has room; answers the room
  // left. Caller holds deviceLock.
  DWORD WriteDeferredByte(DWORD room);
  // TRUE while this thread runs a dispatch of this device (PostInterrupts).
  BOOL IsDispatchingHere() const;
  // The threads inside a dispatch of this device, by id (0: a free place).
  // The dispatch itself is serialised by intrLock, so beyond the IST and the
  // resume reporter only application threads restarting a held transfer
  // queue here; a thread finding no place counts as outside a dispatch.
  static constexpr int kMaxDispatchers = 8;
  std::atomic<DWORD> dispatchingThreads[kMaxDispatchers] = {};
  // CTS / DSR output flow control holds the data with the lines as msr shows
  // them. Caller holds deviceLock.
  bool OutputHeldBy(BYTE msr) const;
  // Has the transfer output flow control held go on: inside a dispatch of
  // this device by leaving IrqTx to it, elsewhere by running a dispatch with
  // IrqTx (PostInterrupts), which takes intrLock: the caller holds none of
  // the locks below it.
  void RestartHeldTransfer();

  // An RTS-toggle drop asked for while the transmitter was busy, and when.
  std::atomic<DWORD> rtsDropDue{0};
  DWORD rtsDropSince = 0;  // deviceLock

  // A byte SendByteNow could not write at once inside a dispatch; written to
  // THR ahead of anything else when THR next has room. Guarded by deviceLock.
  bool deferredPending = false;
  BYTE deferredByte = 0;
  DWORD deferredWritten = 0;  // deferred bytes written so far
  // 1 when an LSR read showed a parity error for the character now at the
  // head of the receive FIFO; consumed by the RBR read that takes it. Guarded
  // by deviceLock.
  bool headParityError = false;
  DWORD maskDepth = 0;  // open masked scopes; guarded by deviceLock
  // Set once StopInterruptThread has run; destruction thread only.
  DWORD interruptThreadStopped = 0;

 protected:
  // The platform thread that runs the device's RunLoop; created suspended.
  class InterruptThread final : public WorkerThread {
   public:
    explicit InterruptThread(Uart16550* device) : WorkerThread(true), device(device) {}
    ~InterruptThread() = default;
    DWORD RunLoop() override { return device->RunLoop(); }
    bool StopRequested() const { return stopRequested.load() != 0; }
    void RequestStop() { stopRequested.store(1); }

   private:
    Uart16550* const device;
  };
  // Declared last, so destroyed first: a thread that was never stopped (no
  // intrEvent) is terminated before any member it could use goes.
  InterruptThread interruptThread;
};
