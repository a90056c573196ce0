// Routines the files of the serial core share with each other.
#pragma once

#include "driver/core/port_records.h"
#include "platform/comm_records.h"
#include "platform/types.h"

// Bytes in the receive ring. No lock.
DWORD RxRingCount(PortContext* port);

// The transmit step: offers the rest of the current write to the hardware and
// releases the writer when nothing is left. Takes txLock.
void ContinueTransmit(PortContext* port);

// Raises RTS and DTR where receive flow control stopped the peer, and marks
// the XON wanted that the next dispatch sends. Takes flowLock, then txLock to
// have the hardware ask for transmit service.
void ReleaseReceiveFlow(PortContext* port);

// Empties the ring from the consumer side. Caller holds rxLock.
void DiscardRing(PortContext* port);

// Validates a candidate DCB against the ring and the hardware and takes it
// over. Nonzero when accepted. Takes openLock for the whole apply, and inside
// it settingsLock, flowLock and txLock.
BOOL ApplyLineSettings(PortContext* port, const DCB* candidate);

// Blocks until an event of the open's mask happens; see comm_events.cpp.
BOOL AwaitCommEvents(OpenContext* open, DWORD* result);

// Pre-closes a handle whose process is exiting.
BOOL HandleProcessExit(OpenContext* open);

// The hardware table of a port; valid from COM_Init's binding to HwDestroy.
inline const HwFunctionTable& Hw(const PortContext* port) { return *port->table; }

// Lifts txHeldByXoff and, if it was set, restarts the write in progress.
void ReleaseHeldTransmission(PortContext* port);
