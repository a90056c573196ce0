// One loaded instance of the handler: the block it was given and the work it
// does at interrupt time.
//
// At interrupt time, on the UART at staticRegBase (I/O ports or memory,
// regStride apart), it reads IIR until the chip reports nothing pending (at
// most kMaxPasses times) and appends one receive entry per event, in the
// order the events occurred:
//   - line status (IIR 0x6): the LSR read; an LSR with errors seen while
//     draining the receive FIFO becomes a line-status entry ahead of its
//     character;
//   - received data and character time-out (0x4, 0xC): one entry per
//     character, with the IIR read;
//   - modem status (0x0): the MSR read;
//   - THR empty (0x2): moves up to one FIFO's worth (16 bytes when IIR shows
//     the FIFOs on, else 1) from the transmit queue into THR, and appends a
//     THR-empty entry, so that the driver refills the queue, when the queue
//     has run empty or has just fallen to its halfCount. It sends only on
//     this interrupt, so the driver holds the queued bytes by turning the
//     THR-empty interrupt off (output flow control).
// The receive queue is never filled up to its last free entry, nor past the
// depth the driver asks for in the block (RxDepthLimitWord) when it asks.
// Three entries below that are kept for reports the handler cannot lose. A
// character that finds the rest of the queue full, or the driver's depth
// reached, is not read: the handler turns the chip's received-data interrupt
// off (so the chip stops asking, and a full queue causes no interrupt storm)
// and sets the block's receiveHeld, and the characters wait in the FIFO until
// the driver, draining the queue, turns the interrupt on again; the FIFO
// overruns only as the part would, and that overrun comes as a line-status
// entry. A character the handler has read but cannot queue (a corrupt index)
// is reported as a line-status entry with the overrun bit; a line-status,
// modem-status or THR-empty entry that finds no room is merged into a pending
// report of its kind. Pending reports go into the queue, ahead of anything
// newer, as soon as there is room; a report takes one of the kept entries
// only while no report of its kind is queued, so each kind always finds one.
// A THR-empty report is not repeated while one is still queued, nor a loss
// report while one with the same bits is.
// waterMarkLevel is not used.
//
// It answers the block's sysIntr when it appended entries or held the
// receiver (acknowledging the interrupt itself first when intrDoneInIsr is
// nonzero), kSysIntrNop when it serviced the chip without news for the driver, and kSysIntrChain when it
// holds no block or the UART has no interrupt pending (another device on the
// shared line, or a level not yet fallen). In that last case, with
// intrDoneInIsr nonzero, it acknowledges the system interrupt as well: a
// chain that ends at the IRQ's own system interrupt would otherwise stay in
// service, since the driver never acknowledges.
#pragma once

#include <atomic>
#include <cstdint>

#include "isr/block_check.h"
#include "platform/types.h"

namespace isr {

constexpr unsigned kMaxPasses = 32;
constexpr unsigned kMaxCharactersPerPass = 64;
// Entries below the last free one kept for the reports of losses.
constexpr DWORD kReservedEntries = 3;

class UartIsrService {
 public:
  UartIsrService() = default;

  // Request 256, on the requester's thread. One block per instance, once.
  BOOL Accept(void* input, DWORD inputSize);
  BlockVerdict LastVerdict() const { return lastVerdict; }
  // Request 257, on the requester's thread.
  BOOL Abandon(const void* input, DWORD inputSize);
  // At interrupt time.
  DWORD Service();

 private:
  enum class State { kIdle, kActive, kAbandoned };
  enum Kind { kLineKind, kModemKind, kThrKind, kKindCount };

  struct Pending {
    bool line = false;
    BYTE lsrBits = 0;
    bool modem = false;
    BYTE msrDeltas = 0;
    BYTE msrState = 0;
    bool thr = false;
  };

  // The receive queue as one service sees it: the driver's readIndex and the
  // handler's writeIndex, loaded at the start.
  bool LoadRxIndices();
  bool PushRx(BYTE iir, BYTE data, bool reserved);
  bool Outstanding(Kind kind) const;
  bool PushReport(Kind kind, BYTE iir, BYTE data);
  // Moves pending reports into the queue; true when none is left.
  bool FlushPending();

  void QueueCharacter(BYTE iir, BYTE character);
  void QueueLineStatus(BYTE iir, BYTE lsr);
  void QueueModemStatus(BYTE iir, BYTE msr);
  void QueueThrEmpty(BYTE iir);
  // Whether a character would find no room now (pending reports go first).
  bool QueueFullForCharacter();
  // Turns the chip's received-data interrupt off and sets receiveHeld.
  void HoldReceive();
  void DrainReceiveFifo(BYTE iir);
  void Transmit(BYTE iir);

  BYTE ReadRegister(unsigned index) const;
  void WriteRegister(unsigned index, BYTE value) const;

  // Written once by Accept before state becomes kActive (release), read by
  // Service after it saw kActive (acquire).
  AcceptedBlock block;
  std::atomic<State> state{State::kIdle};
  BlockVerdict lastVerdict = BlockVerdict::kNoBlock;  // requester's thread only

  // Interrupt time only.
  DWORD rxRead = 0;
  DWORD rxWrite = 0;
  bool rxUsable = false;
  DWORD rxDepthLimit = 0;  // the driver's bound as this service read it; 0: none
  DWORD added = 0;
  bool heldReceive = false;  // this service turned the received-data interrupt off
  Pending pending;
  std::uint64_t pushed = 0;  // entries this instance has queued, ever
  bool reported[kKindCount] = {};
  std::uint64_t reportedAt[kKindCount] = {};  // the number of the kind's last report
  BYTE queuedLineBits = 0;                    // the LSR bits of the last line report from pending
  BYTE fifoBits = 0;  // IIR's FIFO bits as last read, for the reports' IIR bytes
};

}  // namespace isr
