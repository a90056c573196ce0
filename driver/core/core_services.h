// What the serial core offers the hardware side: the interrupt work and the
// comm-event notification. The hardware side calls nothing else of the core.
#pragma once

#include "platform/types.h"

struct PortContext;

// Runs the core's interrupt work for the port. The caller holds the device's
// intrLock for the whole call, so two dispatches of one port never overlap;
// it is the ring's only producer. Takes flowLock, txLock, settingsLock,
// listLock and the opens' locks; allocates nothing.
void DispatchInterrupts(PortContext* port);

// Marks the comm events on every open waiting for them and wakes it. Safe on
// any thread and inside the device's locks; takes only the core's listLock and
// the opens' locks, and never blocks on the hardware. With no open handle it
// does nothing but set last error 6.
void RaiseCommEvents(PortContext* port, DWORD events);
