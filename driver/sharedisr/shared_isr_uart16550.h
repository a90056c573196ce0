// The 16550 device whose chip is serviced at interrupt time by an installable
// interrupt handler. Driver and handler share one page, the SharedIsrBlock:
// the handler leaves what it found (interrupt identification with the
// character, LSR or MSR) in the receive queue and moves bytes from the
// transmit queue into THR; the interrupt thread (interruptThread, the
// "SharedIsrThread") and the data paths work from the queues instead of the
// chip. Everything else, arming, line control and modem reads, is Uart16550's
// and works on the registers directly.
//
// Locks: those of Uart16550 (intrLock before deviceLock). The driver's queue
// operations run under deviceLock, except the interrupt loop's peeks, which
// only read. The handler takes no lock: it owns the receive queue's
// writeIndex and the transmit queue's readIndex, the driver the other two,
// and the driver masks the system interrupt whenever it moves an index of the
// handler's or empties the transmit queue.
#pragma once

#include <cstdint>

#include "platform/shared_isr_block.h"
#include "driver/uart16550/uart16550.h"
#include "platform/types.h"

// Registry value of the device key: nonzero when the handler acknowledges
// the interrupt itself.
inline constexpr wchar_t kIntrDoneInIsrValue[] = L"IntrDoneInISR";
// The handler is never given the one-byte receive trigger.
constexpr DWORD kMinSharedIsrWaterMarker = 4;

class SharedIsrUart16550 : public Uart16550 {
 public:
  SharedIsrUart16550(LPCWSTR activePath, PortContext* coreContext, HwBinding* binding);
  // Stops the interrupt thread, unloads the handler, and only then releases
  // the block, so the handler never touches freed memory.
  ~SharedIsrUart16550() override;

  // The Uart16550 set-up, then the block, the handler and request 256. FALSE
  // on any failed step, leaving what was made to the destructor; the factory
  // then falls back to a plain Uart16550.
  BOOL Setup() override;

  // Takes the THR-empty entries at the head of the receive queue, then queues
  // as much of the offer as the transmit queue may hold. An offer of 0 bytes
  // with a buffer has the handler report THR empty once more even with the
  // queue empty. Caller holds txLock (and intrLock on the interrupt path).
  void FillTransmitter(const BYTE* buffer, DWORD* count) override;
  // Queues the byte behind the bytes already queued and has the handler run.
  BOOL SendByteNow(BYTE byte) override;
  // IER's THR-empty bit with the system interrupt masked.
  BOOL SetTxEmptyInterrupt(BOOL enable) override;
  void FlushTransmitter() override;
  // Takes the receive entries at the head of the receive queue, and turns
  // the received-data interrupt on again when the handler turned it off for a
  // full queue. Caller holds intrLock.
  DWORD DrainReceiver(BYTE* buffer, DWORD* count) override;
  void FlushReceiver() override;
  // Take the head entry, a modem-status or line-status one; a modem change
  // also holds or restarts a transfer under output flow control. Caller
  // holds intrLock.
  void HandleModemChange() override;
  BYTE HandleLineStatus() override;

  // The SharedIsrThread's loop: each wake-up serves every entry queued.
  DWORD RunLoop() override;

  // Copy the oldest receive entry; either pointer may be null. FALSE when the
  // queue is empty. Peek takes no lock; Pop takes deviceLock.
  BOOL PeekRxQueue(BYTE* iir, BYTE* data);
  BOOL PopRxQueue(BYTE* iir, BYTE* data);
  // FALSE when the queue is full (entryCount - 2 bytes waiting). Caller holds
  // deviceLock.
  BOOL PushTxQueue(BYTE byte);

  // The block as the handler sees it; null before Setup made it.
  SharedIsrBlock* SharedBlock() const { return static_cast<SharedIsrBlock*>(sharedBlock); }

 protected:
  // The deepest the transmit queue may grow from the offers of
  // FillTransmitter. Caller holds deviceLock.
  DWORD TxQueueDepthLimit() const;
  // An XOFF from the far end that the handler has queued and the serial
  // core has not yet seen: the last XON or XOFF character among the receive
  // entries waiting is XOFF, under XON/XOFF flow control. Caller holds
  // deviceLock.
  BOOL XoffWaitsInRxQueue();
  // Queues the byte SendByteNow had to defer inside a dispatch, if any.
  // Caller holds deviceLock.
  void QueueDeferredByte();
  DWORD TxQueueUsed() const;
  // CTS or DSR output flow control holds the data, as the chip's MSR reads
  // now. Caller holds deviceLock.
  BOOL OutputFlowHeld();
  // Has the handler run for bytes just queued: the THR-empty interrupt on,
  // raised afresh when the queue had been empty. Caller holds deviceLock.
  void StartTransmitterFor(bool queueWasEmpty);
  // The deepest the handler may fill the receive queue (0: as deep as it
  // holds), and its publication in the block. Caller holds deviceLock.
  DWORD RxQueueDepthLimit() const;
  void PublishRxQueueDepthLimit();
  // After the receive queue gained room: publishes the depth limit as the
  // line settings now give it, ends a hold the handler set (receiveHeld) and,
  // on an open port, turns the received-data interrupt on again. Caller
  // holds deviceLock.
  void ResumeHeldReceive();

  // Set during Setup, then read only.
  std::uint32_t staticRegBase;
  void* sharedBlock;  // uncached page; released after the handler is unloaded
  IsrQueue* txQueue;  // in sharedBlock: driver to handler
  IsrQueue* rxQueue;  // in sharedBlock: handler to driver
  HANDLE isrHandle;   // the loaded handler; null when none

 private:
  // TRUE while this thread serves a wake-up of this device's interrupt
  // thread: the interrupt is in service then (unless the handler
  // acknowledges it), so the handler cannot drain the transmit queue.
  BOOL IsServingWakeUp() const;
  // The interrupt thread's id, from the start of its loop.
  std::atomic<DWORD> servingThread{0};

  // A byte SendByteNow could not queue inside a wake-up; queued ahead of
  // anything else by the next FillTransmitter or SendByteNow. Guarded by
  // deviceLock.
  bool deferredPending = false;
  DWORD publishedRxLimit = 0;  // the last value written to the block; deviceLock
  BYTE deferredByte = 0;
};
