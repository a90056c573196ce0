// COM_IOControl: the 23 serial control requests, the power requests the
// hardware answers, and the process-exit notification.
//
// Input and output buffers are caller memory: every access to them is a
// guarded copy, and a copy that faults fails the request with 87.
#include <algorithm>
#include <iterator>

#include "driver/core/core_routines.h"
#include "driver/core/port_records.h"
#include "driver/core/serial_driver.h"

namespace {

// Carries one control call through a single handler signature. COM_IOControl checks the open,
// fills a Request and picks a path: device-only opens may only forward power requests, a process
// notification has its own routine, and other codes go through the rights check to a table handler
// or, when the table has none, to Forward. Handlers check the caller's buffers first, reach the
// hardware through the port's function table, copy results out with GiveOutput and report refusals
// through Fail.
struct Request {
  OpenContext* open;
  PortContext* port;
  DWORD code;
  BYTE* input;
  DWORD inputSize;
  BYTE* output;
  DWORD outputSize;
  DWORD* bytesReturned;
};

BOOL Fail(DWORD error) {
  kernel::SetLastError(error);
  return FALSE;
}

bool InputFits(const Request& r, DWORD n) { return r.inputSize >= n && r.input != nullptr; }

// bytesReturned is required too, because GiveOutput writes the count there. Handlers call this
// before any work, so a short buffer is refused before a status read clears anything.
bool OutputFits(const Request& r, DWORD n) {
  return r.outputSize >= n && r.output != nullptr && r.bytesReturned != nullptr;
}

// Checks the input and takes a guarded copy of its first n bytes.
bool TakeInput(const Request& r, void* target, DWORD n) {
  return InputFits(r, n) && kernel::GuardedRead(target, r.input, n);
}

// Caller has checked OutputFits.
BOOL GiveOutput(const Request& r, const void* source, DWORD n) {
  // Data goes first, then the count; if the count faults, the request fails although the output
  // buffer is already filled.
  if (!kernel::GuardedWrite(r.output, source, n)) return Fail(ERROR_INVALID_PARAMETER);
  if (!kernel::GuardedWrite(r.bytesReturned, &n, sizeof(n))) return Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}

const HwFunctionTable& HwOf(const Request& r) { return Hw(r.port); }
void* HwContext(const Request& r) { return r.port->hwContext; }

BOOL Forward(const Request& r) {
  if (HwOf(r).HwControl == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The caller's buffers pass through unchecked and uncopied. Any zero answer becomes 87,
  // replacing whatever last error the hardware side set.
  if (!HwOf(r).HwControl(HwContext(r), r.code, r.input, r.inputSize, r.output, r.outputSize, r.bytesReturned)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  return TRUE;
}

bool IsPowerRequest(DWORD code) {
  // Consulted for device-only opens alone; other opens without rights are filtered by
  // kStatusOnlyRequests.
  return code == IOCTL_POWER_CAPABILITIES || code == IOCTL_POWER_GET || code == IOCTL_POWER_SET ||
         code == IOCTL_POWER_QUERY || code == IOCTL_REGISTER_POWER_RELATIONSHIP;
}

// What an open without read or write rights may send.
constexpr DWORD kStatusOnlyRequests[] = {
    IOCTL_SERIAL_GET_WAIT_MASK,   IOCTL_SERIAL_SET_WAIT_MASK, IOCTL_SERIAL_WAIT_ON_MASK,
    IOCTL_SERIAL_GET_MODEMSTATUS, IOCTL_SERIAL_GET_PROPERTIES, IOCTL_SERIAL_GET_TIMEOUTS,
    IOCTL_POWER_CAPABILITIES,     IOCTL_POWER_SET,             IOCTL_POWER_QUERY,
};

bool AllowedWithoutRights(DWORD code) {
  return std::find(std::begin(kStatusOnlyRequests), std::end(kStatusOnlyRequests), code) !=
         std::end(kStatusOnlyRequests);
}

BOOL SetBreakOn(const Request& r) {
  HwOf(r).HwBreakOn(HwContext(r));
  return TRUE;
}

BOOL SetBreakOff(const Request& r) {
  HwOf(r).HwBreakOff(HwContext(r));
  return TRUE;
}

BOOL SetDtr(const Request& r) {
  // In handshake mode receive flow control owns the line: ThrottleReceiver drops DTR and records
  // it in kDtrDropped. A manual change would put the line at odds with that flag.
  if (ReadLineSettings(r.port).fDtrControl == DTR_CONTROL_HANDSHAKE) return Fail(ERROR_INVALID_PARAMETER);
  HwOf(r).HwDtrOn(HwContext(r));
  return TRUE;
}

BOOL ClearDtr(const Request& r) {
  if (ReadLineSettings(r.port).fDtrControl == DTR_CONTROL_HANDSHAKE) return Fail(ERROR_INVALID_PARAMETER);
  HwOf(r).HwDtrOff(HwContext(r));
  return TRUE;
}

BOOL SetRts(const Request& r) {
  // The same rule as for DTR, with kRtsDropped as the flag. Only handshake mode is refused; RTS
  // toggle mode passes.
  if (ReadLineSettings(r.port).fRtsControl == RTS_CONTROL_HANDSHAKE) return Fail(ERROR_INVALID_PARAMETER);
  HwOf(r).HwRtsOn(HwContext(r));
  return TRUE;
}

BOOL ClearRts(const Request& r) {
  if (ReadLineSettings(r.port).fRtsControl == RTS_CONTROL_HANDSHAKE) return Fail(ERROR_INVALID_PARAMETER);
  HwOf(r).HwRtsOff(HwContext(r));
  return TRUE;
}

BOOL SetXoff(const Request& r) {
  // Sets state only; no character is sent. With kXoffSent set, ThrottleReceiver sends no XOFF of
  // its own. Without software flow control the request changes nothing and still succeeds.
  if (FlowFlagSet(r.port, kSoftwareFlowRx)) SetFlowFlags(r.port, kTxHeldByXoff | kXoffSent);
  return TRUE;
}

BOOL SetXon(const Request& r) {
  if (FlowFlagSet(r.port, kSoftwareFlowRx)) {
    // With the flag cleared, ThrottleReceiver may send XOFF again when the ring next fills.
    ClearFlowFlags(r.port, kXoffSent);
    ReleaseHeldTransmission(r.port);
  }
  return TRUE;
}

BOOL GetWaitMask(const Request& r) {
  if (!OutputFits(r, sizeof(DWORD))) return Fail(ERROR_INVALID_PARAMETER);
  kernel::EnterLock(&r.open->lock);
  const DWORD mask = r.open->eventMask;
  kernel::LeaveLock(&r.open->lock);
  return GiveOutput(r, &mask, sizeof(mask));
}

// openLock, then the open's lock, as the pre-close takes them. eventMask is
// written only under both, so the union is read under openLock alone.
BOOL SetWaitMask(const Request& r) {
  DWORD mask = 0;
  // Copied before the locks are taken, so caller memory is never touched under them.
  if (!TakeInput(r, &mask, sizeof(mask))) return Fail(ERROR_INVALID_PARAMETER);
  PortContext* port = r.port;
  kernel::EnterLock(&port->openLock);
  kernel::EnterLock(&r.open->lock);
  r.open->eventMask = mask;
  // The flag must be set before the event. A waiter in AwaitCommEvents tests it on waking; if it
  // still read 0, the waiter would loop, reset the event and sleep again. An aborted wait ends
  // with TRUE and mask 0 while the port is open.
  r.open->waitAborted.store(1);
  kernel::SetEvent(r.open->commEvent);
  // Rebuilt from every open, since a bit this open gives up may still be wanted by another: if
  // this one goes from 9 to 1 while another holds 8, the union stays 9. RaiseCommEvents returns
  // early for events outside it.
  DWORD maskUnion = 0;
  for (ListEntry* entry = port->opens.next; entry != &port->opens; entry = entry->next) {
    maskUnion |= entry->owner->eventMask;
  }
  port->eventMaskUnion.store(maskUnion);
  kernel::LeaveLock(&r.open->lock);
  kernel::LeaveLock(&port->openLock);
  return TRUE;
}

BOOL WaitOnMask(const Request& r) {
  if (!OutputFits(r, sizeof(DWORD))) return Fail(ERROR_INVALID_PARAMETER);
  DWORD mask = 0;
  const BOOL waited = AwaitCommEvents(r.open, &mask);
  // Saved before the output copy, which may change last error, and set again below. A failed wait
  // still hands the caller a mask of 0.
  const DWORD error = kernel::GetLastError();
  if (!GiveOutput(r, &mask, sizeof(mask))) return FALSE;
  if (!waited) return Fail(error);
  return TRUE;
}

BOOL GetCommStatus(const Request& r) {
  if (!OutputFits(r, sizeof(SERIAL_DEV_STATUS))) return Fail(ERROR_INVALID_PARAMETER);
  SERIAL_DEV_STATUS status{};
  // Takes and clears the core's errors, such as CE_RXOVER from a full ring, so each is reported
  // once.
  status.Errors = r.port->pendingErrors.exchange(0);
  status.Errors |= HwOf(r).HwLineState(HwContext(r), &status.ComStat);
  // Must follow HwLineState, which sets both queue counts to 0.
  status.ComStat.cbInQue = RxRingCount(r.port);
  status.ComStat.cbOutQue = r.port->txBytesPending.load();
  const DWORD flags = r.port->flowFlags.load();
  status.ComStat.fXoffHold = (flags & kTxHeldByXoff) != 0;
  status.ComStat.fXoffSent = (flags & kXoffSent) != 0;
  return GiveOutput(r, &status, sizeof(status));
}

BOOL GetModemStatus(const Request& r) {
  if (!OutputFits(r, sizeof(DWORD))) return Fail(ERROR_INVALID_PARAMETER);
  DWORD modemStatus = 0;
  // May run DispatchInterrupts on this thread to restart a held transfer, so no core lock may be
  // held here.
  HwOf(r).HwModemLines(HwContext(r), &modemStatus);
  return GiveOutput(r, &modemStatus, sizeof(modemStatus));
}

BOOL GetProperties(const Request& r) {
  if (!OutputFits(r, sizeof(COMMPROP))) return Fail(ERROR_INVALID_PARAMETER);
  COMMPROP properties{};
  HwOf(r).HwProperties(HwContext(r), &properties);
  return GiveOutput(r, &properties, sizeof(properties));
}

BOOL SetTimeouts(const Request& r) {
  COMMTIMEOUTS timeouts{};
  if (!TakeInput(r, &timeouts, sizeof(timeouts))) return Fail(ERROR_INVALID_PARAMETER);
  StoreTimeouts(r.port, timeouts);
  HwOf(r).HwTimeouts(HwContext(r), &timeouts);
  return TRUE;
}

BOOL GetTimeouts(const Request& r) {
  if (!OutputFits(r, sizeof(COMMTIMEOUTS))) return Fail(ERROR_INVALID_PARAMETER);
  const COMMTIMEOUTS timeouts = ReadTimeouts(r.port);
  return GiveOutput(r, &timeouts, sizeof(timeouts));
}

BOOL Purge(const Request& r) {
  DWORD flags = 0;
  if (!TakeInput(r, &flags, sizeof(flags))) return Fail(ERROR_INVALID_PARAMETER);
  PortContext* port = r.port;
  const bool abort = (flags & PURGE_TXABORT) != 0;
  // The abort, the drop and the writer's release are one step under txLock.
  // Set before the hardware drops its data, the flag lets a transmit step
  // running now end first and every later one offer nothing more of the
  // aborted write, which thus reports the bytes accepted until here. Held to
  // the release, txLock keeps the next write from starting in between: it
  // would clear the flag, have its first bytes dropped and be ended early.
  if (abort) {
    kernel::EnterLock(&port->txLock);
    SetFlowFlags(port, kAbortWrite);
  }
  HwOf(r).HwDiscard(HwContext(r), flags);
  if (abort) {
    kernel::SetEvent(port->writeDoneEvent);
    kernel::LeaveLock(&port->txLock);
  }
  if ((flags & PURGE_RXCLEAR) != 0) {
    kernel::EnterLock(&port->rxLock);
    DiscardRing(port);
    kernel::LeaveLock(&port->rxLock);
    ReleaseReceiveFlow(port);
  }
  if ((flags & PURGE_RXABORT) != 0) {
    SetFlowFlags(port, kAbortRead);
    kernel::PulseEvent(port->readEvent);
  }
  return TRUE;
}

BOOL SetQueueSize(const Request&) { return Fail(ERROR_NOT_SUPPORTED); }

BOOL ImmediateChar(const Request& r) {
  BYTE character = 0;
  if (!TakeInput(r, &character, sizeof(character))) return Fail(ERROR_INVALID_PARAMETER);
  // May wait up to 1000 ms for room in the transmitter.
  HwOf(r).HwSendNow(HwContext(r), character);
  return TRUE;
}

BOOL GetDcb(const Request& r) {
  if (!OutputFits(r, sizeof(DCB))) return Fail(ERROR_INVALID_PARAMETER);
  const DCB dcb = ReadLineSettings(r.port);
  return GiveOutput(r, &dcb, sizeof(dcb));
}

BOOL SetDcb(const Request& r) {
  DCB dcb{};
  if (!TakeInput(r, &dcb, sizeof(dcb))) return Fail(ERROR_INVALID_PARAMETER);
  // Takes openLock itself, so this handler must not hold it.
  if (!ApplyLineSettings(r.port, &dcb)) return Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}

BOOL EnableInfrared(const Request& r) {
  return HwOf(r).HwInfraredOn(HwContext(r), ReadLineSettings(r.port).BaudRate) ? TRUE : FALSE;
}

BOOL DisableInfrared(const Request& r) {
  HwOf(r).HwInfraredOff(HwContext(r));
  return TRUE;
}

using RequestHandler = BOOL (*)(const Request&);

// Indexed by function number: code = kSerialCodeBase + 4 x number.
constexpr DWORD kSerialCodeBase = 0x1B0000;
// Position is the request number, so entries cannot be reordered. Slot 0 is null, which sends code
// 0x1B0000 to Forward.
constexpr RequestHandler kSerialRequests[] = {
    nullptr,       SetBreakOn,    SetBreakOff,   SetDtr,        ClearDtr,      SetRts,
    ClearRts,      SetXoff,       SetXon,        GetWaitMask,   SetWaitMask,   WaitOnMask,
    GetCommStatus, GetModemStatus, GetProperties, SetTimeouts,  GetTimeouts,   Purge,
    SetQueueSize,  ImmediateChar, GetDcb,        SetDcb,        EnableInfrared, DisableInfrared,
};
constexpr DWORD kSerialFunctions = sizeof(kSerialRequests) / sizeof(kSerialRequests[0]);
// Catches an added or lost entry, but not two that changed places.
static_assert(kSerialFunctions == 24, "23 serial requests after the unused slot 0");

RequestHandler SerialHandler(DWORD code) {
  // The lower bound keeps the unsigned subtraction from wrapping. 0x1B0030 gives 0x30 / 4 = 12,
  // GetCommStatus; 0x1B0002 is not a multiple of 4, and 0x1B0060 gives 24, past the end, so both
  // answer null.
  if (code < kSerialCodeBase || (code - kSerialCodeBase) % 4 != 0) return nullptr;
  const DWORD function = (code - kSerialCodeBase) / 4;
  return function < kSerialFunctions ? kSerialRequests[function] : nullptr;
}

// The notification is outside input: only what was given is read, and a
// missing, short or unreadable record is a notification of nothing (TRUE).
BOOL ProcessNotification(const Request& r) {
  DWORD record[2] = {0, 0};
  if (r.input == nullptr || r.inputSize < sizeof(record)) return TRUE;
  if (!kernel::GuardedRead(record, r.input, sizeof(record))) return TRUE;
  constexpr DWORD kNotificationSize = 16;
  // The first DWORD must hold 16, yet only the first 8 bytes are read, so an 8-byte input is
  // enough.
  if (record[0] == kNotificationSize && record[1] == DLL_PROCESS_EXITING) HandleProcessExit(r.open);
  return TRUE;
}

}  // namespace

BOOL COM_IOControl(OpenContext* open, DWORD code, BYTE* input, DWORD inputSize, BYTE* output, DWORD outputSize,
                   DWORD* bytesReturned) {
  if (open == nullptr || open->port == nullptr) return Fail(ERROR_INVALID_HANDLE);
  const Request request{open, open->port, code, input, inputSize, output, outputSize, bytesReturned};

  // Tested before openCount, so power requests on a device-only open are forwarded even when no
  // handle is open.
  if (IsDeviceOnly(open)) {
    if (!IsPowerRequest(code)) return Fail(ERROR_INVALID_HANDLE);
    return Forward(request);
  }
  if (request.port->openCount.load() == 0) return Fail(ERROR_INVALID_HANDLE);
  // Ahead of the rights check, so that an open without read or write rights is also closed down
  // when its process exits.
  if (code == IOCTL_PSL_NOTIFY) return ProcessNotification(request);
  if (!HasReadOrWriteRights(open->access) && !AllowedWithoutRights(code)) return Fail(ERROR_INVALID_ACCESS);

  const RequestHandler handler = SerialHandler(code);
  return handler != nullptr ? handler(request) : Forward(request);
}
