// The serial core's records: one PortContext per port, one OpenContext per
// handle, and the lock rules that hold them together.
//
// The lock order of the whole driver, written here once (every lock is
// recursive; a lock may be taken only while holding locks above it):
//   openLock            guards the opens; held by first open, last close and
//                       the whole apply of line settings
//   readLock, writeLock one COM_Read / one COM_Write at a time (never nested)
//   intrLock            the device's; held for each whole DispatchInterrupts
//                       and taken by the device's open, close and power paths
//   flowLock            a receive-flow flag and its line or character change
//   txLock              the write in progress
//   deviceLock          the device's registers and settings copy
//   listLock            walkers of the opens (RaiseCommEvents)
//   an open's lock      its mask and events
//   rxLock, settingsLock leaves: nothing is taken inside them
// The edges this gives, by who takes them: openLock -> listLock, flowLock,
// txLock (a held write released by new settings), intrLock and deviceLock
// (the device's open and close); readLock -> rxLock, flowLock, txLock
// (ReleaseReceiveFlow asking for transmit service) and deviceLock; writeLock ->
// txLock; intrLock -> flowLock, txLock, deviceLock, listLock; flowLock and
// txLock -> deviceLock; deviceLock -> listLock (events raised while reading
// the chip) -> an open's lock.
// Held across a hardware operation: openLock, readLock, writeLock, flowLock,
// txLock and the device's intrLock; listLock, rxLock, settingsLock and the
// opens' locks never are. driver/core/hw_function_table.h gives, entry by
// entry, which of them the caller holds.
#pragma once

#include <atomic>

#include "driver/core/hw_function_table.h"
#include "driver/core/rx_ring.h"
#include "platform/comm_records.h"
#include "platform/kernel.h"
#include "platform/types.h"

struct OpenContext;

// Intrusive circular doubly linked list; the head has no owner.
struct ListEntry {
  ListEntry* prev;
  ListEntry* next;
  OpenContext* owner;
};

// flowFlags bits. Every change is one atomic read-modify-write of the word.
constexpr DWORD kSoftwareFlowRx = 0x02;
constexpr DWORD kTxHeldByXoff = 0x04;
constexpr DWORD kXoffSent = 0x08;
constexpr DWORD kDtrDropped = 0x10;
constexpr DWORD kRtsDropped = 0x20;
constexpr DWORD kAbortRead = 0x40;
constexpr DWORD kAbortWrite = 0x80;
// The ring has drained: the next dispatch sends the XON and clears kXoffSent
// in the same step under flowLock, so that a later XOFF always goes behind it.
constexpr DWORD kXonWanted = 0x100;

// Bytes of the caller's write copied (guarded) per offer to the hardware, so
// that the interrupt thread never dereferences the caller's pointer itself.
constexpr DWORD kTxStageBytes = 128;

constexpr DWORD kMinRxRingBytes = 2048;
// A larger "RxBufferSize" is served with this ring: the wanted size comes
// from the registry, and the ring is one allocation of zeroed memory.
constexpr DWORD kMaxRxRingBytes = 16u * 1024u * 1024u;

struct PortContext {
  kernel::Lock writeLock;  // serialises writers for a whole COM_Write
  kernel::Lock readLock;   // serialises readers for a whole COM_Read
  HwBinding* binding;      // owned by the hardware side once HwCreate succeeded
  const HwFunctionTable* table;  // binding->table, kept so that the core never reads a released binding
  void* hwContext;         // set once by COM_Init before HwStart
  HANDLE readEvent;        // auto-reset; data stored, or a read to be ended
  HANDLE writeDoneEvent;   // auto-reset; the write handed over, or to be ended
  std::atomic<DWORD> txBytesPending;  // written under txLock; read lock-free by the status request
  DWORD txBytesDone;       // txLock
  kernel::Lock settingsLock;  // guards dcb and timeouts (leaf)
  DCB dcb;                 // settingsLock
  COMMTIMEOUTS timeouts;   // settingsLock
  std::atomic<DWORD> openCount;       // changed under openLock; read anywhere
  std::atomic<DWORD> flowFlags;       // atomic bit operations only
  std::atomic<DWORD> eventMaskUnion;  // recomputed under openLock; read anywhere
  RxRing rxRing;           // storage attached by COM_Init; see rx_ring.h for its sides
  kernel::Lock rxLock;     // serialises consumers (reader, receive purge)
  DWORD txDone;            // txLock
  DWORD txLength;          // txLock
  BYTE* txBuffer;          // txLock; the caller's bytes, reached only through guarded reads
  BYTE txStage[kTxStageBytes];  // txLock
  kernel::Lock txLock;
  kernel::Lock flowLock;   // makes each receive-flow flag change and its line or character one step
  ListEntry opens;         // changed under openLock and listLock; walked under either
  kernel::Lock listLock;   // guards opens for walkers that must not take openLock
  kernel::Lock openLock;   // guards opens, openCount, exclusiveOpen
  OpenContext* exclusiveOpen;        // openLock
  std::atomic<DWORD> pendingErrors;  // atomic OR, taken by atomic exchange
};

struct OpenContext {
  PortContext* port;       // never changes
  DWORD access;            // never changes after COM_Open
  HANDLE commEvent;        // auto-reset
  DWORD eventMask;         // lock
  std::atomic<DWORD> eventsSeen;   // atomic OR, taken by atomic exchange
  std::atomic<DWORD> waitAborted;  // set under lock; read by the waiter after its wait
  kernel::Lock lock;
  ListEntry link;          // see PortContext::opens
};

inline bool IsDeviceOnly(const OpenContext* open) { return (open->access & DEVICE_ONLY_ACCESS) != 0; }

inline bool HasReadOrWriteRights(DWORD access) { return (access & (GENERIC_READ | GENERIC_WRITE)) != 0; }

inline DWORD SetFlowFlags(PortContext* port, DWORD bits) { return port->flowFlags.fetch_or(bits); }

inline DWORD ClearFlowFlags(PortContext* port, DWORD bits) { return port->flowFlags.fetch_and(~bits); }

inline bool FlowFlagSet(const PortContext* port, DWORD bit) { return (port->flowFlags.load() & bit) != 0; }

// Snapshots and stores of the settings; each takes settingsLock briefly.
DCB ReadLineSettings(PortContext* port);
void StoreLineSettings(PortContext* port, const DCB& dcb);
COMMTIMEOUTS ReadTimeouts(PortContext* port);
void StoreTimeouts(PortContext* port, const COMMTIMEOUTS& timeouts);
