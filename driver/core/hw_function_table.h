// The seam between the serial core and the hardware side: the binding record
// and the table of thirty hardware operations.
//
// Every entry but HwCreate takes the hardware context `hw` (the result of
// HwCreate) first; the core never reaches the hardware any other way. Each
// entry carries four notes:
//   runs:   the thread and path that call it;
//   holds:  the locks its caller holds (the lock order is in
//           driver/core/port_records.h). "intrLock" is the device's, held for
//           a whole DispatchInterrupts; none of listLock, rxLock, settingsLock,
//           an open's lock or the device's deviceLock is ever held across an
//           entry. "by path" names locks held on some paths only;
//   blocks: whether it may wait, and for how long at most;
//   null:   its answer when `hw` is null (it then does nothing else).
// An entry may call DispatchInterrupts (inside intrLock: on the device's own
// threads, and on the caller's thread from HwLineState and HwModemLines) and
// RaiseCommEvents.
// The same notes as data are in hw_entry_rules.h; the checking builds assert
// them at every call, and a test keeps the two in step.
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
  // 0. Builds the device for the port, which keeps `port` to call
  // DispatchInterrupts and RaiseCommEvents; null on failure, having released
  // the binding.
  // runs: COM_Init. holds: none. blocks: on the device's set-up (registry,
  // bus and interrupt handler). null binding: null.
  void* (*HwCreate)(LPCWSTR activePath, PortContext* port, HwBinding* binding);
  // 1. Completes set-up; from then on the device may call DispatchInterrupts.
  // Always 1.
  // runs: COM_Init, last, after the ring exists. holds: none. blocks: no.
  // null: 1.
  BOOL (*HwStart)(void* hw);
  // 2. Stops and frees the device (its threads have ended on return, so no
  // dispatch reaches the port any more) and releases the binding. 1.
  // runs: COM_Deinit. holds: none. blocks: at most 1000 ms per device thread
  // stopped, and 1000 ms more for one that must then be terminated. null: 0.
  BOOL (*HwDestroy)(void* hw);
  // 3. Readies the hardware to move data. Nonzero on success; zero fails the
  // open with 110.
  // runs: the first COM_Open. holds: openLock. blocks: no. null: 0.
  BOOL (*HwOpenPort)(void* hw);
  // 4. Stops data movement, letting the transmitter drain first.
  // runs: the last COM_Close (also from COM_Deinit). holds: openLock.
  // blocks: at most 100 ms for the transmitter to drain (then what is left
  // drains by itself). null: 0.
  BOOL (*HwClosePort)(void* hw);
  // 5. Takes and clears the interrupt-type bits recorded since the previous
  // call; 0 when nothing new is pending.
  // runs: DispatchInterrupts. holds: intrLock. blocks: no. null: 0.
  DWORD (*HwTakeInterrupts)(void* hw);
  // 6. Stores at most *count received bytes at buffer (the ring, or a 16-byte
  // scratch when the ring is full, whose bytes are dropped) and sets *count
  // to the number stored; may raise comm events.
  // runs: DispatchInterrupts. holds: intrLock. blocks: no. null: 0, count
  // untouched.
  DWORD (*HwReceive)(void* hw, BYTE* buffer, DWORD* count);
  // 7. Takes at most *count bytes at buffer for the transmitter and sets
  // *count to the number taken. *count 0 offers nothing: without a buffer
  // the hardware stops asking for transmit service until it is offered bytes
  // again; with one it asks for transmit service once more (a dispatch with
  // IrqTx once the transmitter has room), for the core to send an XON from
  // there. The buffer is core memory, valid for the call only.
  // runs: ContinueTransmit (the interrupt thread, a writer, a reader
  // releasing the flow or a held write, a purge, new line settings). holds: txLock, and
  // by path intrLock, writeLock, readLock, openLock or nothing more.
  // blocks: no (in RTS toggle mode RTS is lowered later by the interrupt
  // thread, once the last character has left). null: nothing.
  void (*HwTransmit)(void* hw, const BYTE* buffer, DWORD* count);
  // 8. Handles a modem-status change, raising its comm events itself, and
  // restarts a transfer held by CTS / DSR output flow control that the
  // change released.
  // runs: DispatchInterrupts. holds: intrLock. blocks: no. null: nothing.
  void (*HwModemEvent)(void* hw);
  // 9. Handles a line-status change, recording line errors and raising their
  // comm events itself.
  // runs: DispatchInterrupts. holds: intrLock. blocks: no. null: nothing.
  void (*HwLineEvent)(void* hw);
  // 10. Receive buffer size wanted ("RxBufferSize"), 0 allowed; the ring is
  // twice this, at least kMinRxRingBytes and at most kMaxRxRingBytes.
  // runs: COM_Init. holds: none. blocks: no. null: 0.
  DWORD (*HwRxBufferBytes)(void* hw);
  // 11. System suspend; the value is returned by COM_PowerDown.
  // runs: COM_PowerDown. holds: none. blocks: no. null: 0.
  DWORD (*HwSuspend)(void* hw);
  // 12. System resume; the value is returned by COM_PowerUp.
  // runs: COM_PowerUp. holds: none. blocks: no. null: 0.
  DWORD (*HwResume)(void* hw);
  // 13-16. Drive DTR and RTS inactive / active.
  // runs: DispatchInterrupts (receive flow off), COM_Read and the receive
  // purge (flow released), line settings, ContinueTransmit (HwRtsOn in RTS
  // toggle mode), the end of COM_Write (HwRtsOff in toggle mode, which the
  // device defers until the transmitter is empty) and control requests.
  // holds: by path intrLock and flowLock (a dispatch), readLock or none and
  // flowLock (a read, a purge), openLock and flowLock (line settings), txLock
  // with its caller's locks, writeLock for a writer (ContinueTransmit) or none
  // (the end of a write, control requests).
  // blocks: no. null: nothing.
  void (*HwDtrOff)(void* hw);
  void (*HwDtrOn)(void* hw);
  void (*HwRtsOff)(void* hw);
  void (*HwRtsOn)(void* hw);
  // 17. Infrared mode at the baud rate. Always 1.
  // runs: control request. holds: none. blocks: no. null: 1.
  BOOL (*HwInfraredOn)(void* hw, DWORD baudRate);
  // 18. Wired mode. Always 1.
  // runs: control request. holds: none. blocks: no. null: 1.
  BOOL (*HwInfraredOff)(void* hw);
  // 19-20. End / start a break on the line.
  // runs: control request. holds: none. blocks: no. null: nothing.
  void (*HwBreakOff)(void* hw);
  void (*HwBreakOn)(void* hw);
  // 21. Sends one character ahead of the write in progress. Nonzero when the
  // character is in the transmitter or placed to go out at the next
  // transmitter-empty service; 0 when it could not be placed within the bound
  // (the character is then not sent, and the core tries again: the next
  // receive step for XOFF, the next dispatch for XON; a refused character
  // leaves the hardware asking for transmit service).
  // runs: DispatchInterrupts (XOFF and XON), the immediate-character request.
  // holds: by path intrLock and flowLock (a dispatch), or none (the request).
  // blocks: inside a dispatch never (a character that finds the one deferred
  // place taken answers 0 at once); elsewhere at most 1000 ms for room.
  // null: 1.
  BOOL (*HwSendNow)(void* hw, BYTE character);
  // 22. Returns and clears the gathered line-error bits; sets fCtsHold and
  // fDsrHold, sets cbInQue and cbOutQue to 0 (the core fills them). Its read
  // of the modem lines takes their change bits: when it finds a transfer held
  // by output flow control released, it restarts it with a dispatch on the
  // caller's thread (the change's interrupt no longer comes).
  // runs: status request. holds: none. blocks: no. null hw or status: all
  // ones.
  DWORD (*HwLineState)(void* hw, COMSTAT* status);
  // 23. Nothing beyond returning.
  // runs: COM_PreDeinit. holds: none. blocks: no. null: nothing.
  void (*HwResetPort)(void* hw);
  // 24. Stores the MS_* modem-status bits. Restarts a released transfer as
  // HwLineState does.
  // runs: control request. holds: none. blocks: no. null hw or pointer:
  // nothing.
  void (*HwModemLines)(void* hw, DWORD* modemStatus);
  // 25. Fills the whole COMMPROP.
  // runs: control request. holds: none. blocks: no. null hw or pointer:
  // nothing.
  void (*HwProperties)(void* hw, COMMPROP* properties);
  // 26. Drops hardware-held data of the purged directions (PURGE_RXCLEAR,
  // PURGE_TXCLEAR).
  // runs: the first COM_Open (PURGE_RXCLEAR) and the purge request.
  // holds: by path openLock (the open) or txLock (a purge with
  // PURGE_TXABORT). blocks: no. null: 0.
  BOOL (*HwDiscard)(void* hw, DWORD purgeFlags);
  // 27. Applies line settings (a copy the core owns): nonzero when applied, 0
  // when refused.
  // runs: the first COM_Open (result ignored) and the set-DCB request.
  // holds: openLock (the whole apply, so that the core's store follows).
  // blocks: no. null hw or pointer: 0.
  BOOL (*HwLineSettings)(void* hw, DCB* dcb);
  // 28. Timeouts: nothing to do. Always 1.
  // runs: the first COM_Open and the set-timeouts request.
  // holds: by path openLock (the open). blocks: no. null: 1.
  BOOL (*HwTimeouts)(void* hw, COMMTIMEOUTS* timeouts);
  // 29. Control requests the core does not answer (power requests among
  // them), with the caller's buffers unchanged. Nonzero when handled; 0
  // fails the request with 87.
  // runs: control request. holds: none. blocks: no. null: 0.
  BOOL (*HwControl)(void* hw, DWORD code, BYTE* input, DWORD inputSize, BYTE* output, DWORD outputSize,
                    DWORD* bytesReturned);
};
