// The port's dcb and timeouts are replaced whole by control requests while the
// dispatcher and the read and write paths use them; settingsLock makes each
// copy whole, so that no path acts on a half-written DCB.
#include "driver/core/port_records.h"

DCB ReadLineSettings(PortContext* port) {
  kernel::EnterLock(&port->settingsLock);
  DCB copy = port->dcb;
  kernel::LeaveLock(&port->settingsLock);
  return copy;
}

void StoreLineSettings(PortContext* port, const DCB& dcb) {
  kernel::EnterLock(&port->settingsLock);
  port->dcb = dcb;
  kernel::LeaveLock(&port->settingsLock);
}

COMMTIMEOUTS ReadTimeouts(PortContext* port) {
  kernel::EnterLock(&port->settingsLock);
  COMMTIMEOUTS copy = port->timeouts;
  kernel::LeaveLock(&port->settingsLock);
  return copy;
}

void StoreTimeouts(PortContext* port, const COMMTIMEOUTS& timeouts) {
  kernel::EnterLock(&port->settingsLock);
  port->timeouts = timeouts;
  kernel::LeaveLock(&port->settingsLock);
}
