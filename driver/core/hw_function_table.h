// The seam between the serial core and the hardware side: the binding record
// and the table of thirty hardware operations.
//
// Every entry but HwCreate takes the hardware context `hw` (the result of
// HwCreate) first and tolerates a null `hw`, doing nothing and answering the
// value given below. The core never reaches the hardware any other way.
//
// Locks the caller may hold (core locks: openLock, readLock, writeLock,
// rxLock, txLock, listLock, settingsLock, an open's lock; the device's:
// intrLock, deviceLock):
//   - the first open and the last close call HwLineSettings, HwTimeouts,
//     HwOpenPort, HwDiscard and HwClosePort with openLock held;
//   - HwTakeInterrupts, HwReceive, HwModemEvent, HwLineEvent, HwDtrOff,
//     HwRtsOff and HwSendNow (for XOFF) run inside the device's intrLock, from
//     DispatchInterrupts;
//   - HwTransmit, and HwRtsOn in RTS toggle mode, run with txLock held (inside
//     intrLock on the interrupt path);
//   - COM_Read releases receive flow with readLock held: HwSendNow (XON),
//     HwRtsOn, HwDtrOn, and HwTransmit when that restarts a held write;
//   - the others are called with no core lock held.
// An entry may call DispatchInterrupts (only on the device's own threads,
// inside intrLock) and RaiseCommEvents. These take txLock, listLock,
// settingsLock and the opens' locks; of those only txLock is ever held across
// a call into the hardware.
#pragma once

#include "platform/comm_records.h"
#include "platform/types.h"

struct PortContext;
struct HwFunctionTable;

// Interrupt-type bits returned by HwTakeInterrupts.
constexpr DWORD IrqLine = 1;
constexpr DWORD IrqRx = 2;
constexpr DWORD IrqTx = 4;
constexpr DWORD IrqModem = 8;

struct HwBinding {
  DWORD deviceIndex;             // "DeviceArrayIndex"; HwCreate reads it and sets it to 0
  const HwFunctionTable* table;  // the one constant table shared by all ports
};

// Supplied by the hardware side: a zero-filled binding for the device index
// with the table's address, or null when memory is short.
HwBinding* CreateHwBinding(DWORD deviceIndex);

struct HwFunctionTable {
  // 0. Builds the device for the port (COM_Init, no core lock). Null on
  // failure, having released the binding. The device keeps `port` to call
  // DispatchInterrupts and RaiseCommEvents. May block on its set-up.
  // Null binding: null.
  void* (*HwCreate)(LPCWSTR activePath, PortContext* port, HwBinding* binding);
  // 1. Completes set-up; from then on the device may call DispatchInterrupts.
  // Called last in COM_Init, after the ring exists, no core lock held.
  // Always 1; null hw: 1.
  BOOL (*HwStart)(void* hw);
  // 2. Stops and frees the device (its threads have ended on return, so no
  // dispatch reaches the port any more) and releases the binding. COM_Deinit,
  // no core lock held; blocks for the bounded stop of the device's threads.
  // 1; null hw: 0.
  BOOL (*HwDestroy)(void* hw);
  // 3. Readies the hardware to move data. First open, openLock held. Nonzero
  // on success; zero fails the open with 110. Null hw: 0.
  BOOL (*HwOpenPort)(void* hw);
  // 4. Stops data movement. Last close, openLock held. Null hw: 0.
  BOOL (*HwClosePort)(void* hw);
  // 5. Takes and clears the interrupt-type bits recorded since the previous
  // call; 0 when nothing new is pending. DispatchInterrupts, inside intrLock.
  // Must not block. Null hw: 0.
  DWORD (*HwTakeInterrupts)(void* hw);
  // 6. Stores at most *count received bytes at buffer (the ring, or a 16-byte
  // scratch when the ring is full) and sets *count to the number stored.
  // DispatchInterrupts, inside intrLock; may call RaiseCommEvents. Must not
  // block. Null hw: 0, count untouched.
  DWORD (*HwReceive)(void* hw, BYTE* buffer, DWORD* count);
  // 7. Takes at most *count bytes at buffer for the transmitter and sets
  // *count to the number taken. *count 0 (with or without a buffer) offers
  // nothing, and the hardware stops asking for transmit service until it is
  // offered bytes again. The buffer is core memory, valid for the call only.
  // ContinueTransmit, txLock held (inside intrLock on the interrupt path).
  // Must not block. Null hw: nothing.
  void (*HwTransmit)(void* hw, const BYTE* buffer, DWORD* count);
  // 8. Handles a modem-status change, raising its comm events itself.
  // DispatchInterrupts, inside intrLock. Null hw: nothing.
  void (*HwModemEvent)(void* hw);
  // 9. Handles a line-status change, recording line errors and raising their
  // comm events itself. DispatchInterrupts, inside intrLock. Null hw: nothing.
  void (*HwLineEvent)(void* hw);
  // 10. Receive buffer size wanted ("RxBufferSize"), 0 allowed; the ring is
  // twice this, at least 2048 bytes. COM_Init, no core lock. Null hw: 0.
  DWORD (*HwRxBufferBytes)(void* hw);
  // 11. System suspend; the value is returned by COM_PowerDown. No core lock.
  // Null hw: 0.
  DWORD (*HwSuspend)(void* hw);
  // 12. System resume; the value is returned by COM_PowerUp. No core lock.
  // Null hw: 0.
  DWORD (*HwResume)(void* hw);
  // 13-16. Drive DTR and RTS inactive / active. Called inside intrLock by
  // DispatchInterrupts (flow off), with txLock held by ContinueTransmit
  // (HwRtsOn in toggle mode), and with no core lock by the read path, line
  // settings and control requests. Must not block. Null hw: nothing.
  void (*HwDtrOff)(void* hw);
  void (*HwDtrOn)(void* hw);
  void (*HwRtsOff)(void* hw);
  void (*HwRtsOn)(void* hw);
  // 17. Infrared mode at the baud rate. Control request, no core lock.
  // Always 1; null hw: 1.
  BOOL (*HwInfraredOn)(void* hw, DWORD baudRate);
  // 18. Wired mode. Control request, no core lock. Always 1; null hw: 1.
  BOOL (*HwInfraredOff)(void* hw);
  // 19-20. End / start a break on the line. Control request, no core lock.
  // Null hw: nothing.
  void (*HwBreakOff)(void* hw);
  void (*HwBreakOn)(void* hw);
  // 21. Sends one character outside the write in progress: XOFF from
  // DispatchInterrupts (inside intrLock), XON from the read path and the
  // receive purge, the immediate character from a control request (no core
  // lock). May wait for the transmitter within a bound. Always 1; null hw: 1.
  BOOL (*HwSendNow)(void* hw, BYTE character);
  // 22. Returns and clears the gathered line-error bits; sets fCtsHold and
  // fDsrHold, sets cbInQue and cbOutQue to 0 (the core fills them). Status
  // request, no core lock. Null hw or null status: all ones.
  DWORD (*HwLineState)(void* hw, COMSTAT* status);
  // 23. Nothing beyond returning. COM_PreDeinit, no core lock. Null hw: nothing.
  void (*HwResetPort)(void* hw);
  // 24. Stores the MS_* modem-status bits. Control request, no core lock.
  // Null hw or pointer: nothing.
  void (*HwModemLines)(void* hw, DWORD* modemStatus);
  // 25. Fills the whole COMMPROP. Control request, no core lock.
  // Null hw or pointer: nothing.
  void (*HwProperties)(void* hw, COMMPROP* properties);
  // 26. Drops hardware-held data of the purged directions (PURGE_RXCLEAR,
  // PURGE_TXCLEAR). First open (openLock held, PURGE_RXCLEAR) and the purge
  // request (no core lock). Null hw: 0.
  BOOL (*HwDiscard)(void* hw, DWORD purgeFlags);
  // 27. Applies line settings: nonzero when applied, 0 when refused. The
  // first open (openLock held, result ignored) and the set-DCB request (no
  // core lock), with a copy the core owns. Null hw or pointer: 0.
  BOOL (*HwLineSettings)(void* hw, DCB* dcb);
  // 28. Timeouts: nothing to do. First open (openLock held) and the
  // set-timeouts request (no core lock). Always 1; null hw: 1.
  BOOL (*HwTimeouts)(void* hw, COMMTIMEOUTS* timeouts);
  // 29. Control requests the core does not answer (power requests among
  // them), with the caller's buffers unchanged. No core lock; may block as
  // the request needs. Nonzero when handled; 0 fails the request with 87.
  // Null hw: 0.
  BOOL (*HwControl)(void* hw, DWORD code, BYTE* input, DWORD inputSize, BYTE* output, DWORD outputSize,
                    DWORD* bytesReturned);
};
