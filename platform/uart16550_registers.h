// The 16550 register interface, as the part publishes it: each register's
// offset (in units of the register stride) with its bits nested under it.
// The driver and the installable interrupt handler both program the chip
// through this one header; the emulated part (machine/) keeps its own,
// written from the data sheet, as the independent check.
#pragma once

#include "platform/types.h"

namespace Rbr {  // read only, DLAB = 0: oldest received character
constexpr unsigned kOffset = 0;
}
namespace Thr {  // write only, DLAB = 0: character to send
constexpr unsigned kOffset = 0;
}
namespace Dll {  // DLAB = 1: divisor latch, low byte
constexpr unsigned kOffset = 0;
}
namespace Dlm {  // DLAB = 1: divisor latch, high byte
constexpr unsigned kOffset = 1;
}

namespace Ier {  // DLAB = 0
constexpr unsigned kOffset = 1;
constexpr BYTE kReceivedData = 0x01;  // also the character time-out
constexpr BYTE kThrEmpty = 0x02;
constexpr BYTE kLineStatus = 0x04;
constexpr BYTE kModemStatus = 0x08;
}  // namespace Ier

namespace Iir {  // read only; shares the offset with FCR
constexpr unsigned kOffset = 2;
constexpr BYTE kNoInterruptPending = 0x01;
constexpr BYTE kIdMask = 0x0F;
constexpr BYTE kIdModemStatus = 0x00;
constexpr BYTE kIdThrEmpty = 0x02;
constexpr BYTE kIdReceivedData = 0x04;
constexpr BYTE kIdLineStatus = 0x06;
constexpr BYTE kIdCharacterTimeout = 0x0C;
constexpr BYTE kIdReceivedDataAlias = 0x0E;  // not defined by the part; handled as received data
constexpr BYTE kFifosEnabled = 0xC0;
}  // namespace Iir

namespace Fcr {  // write only: the driver keeps a shadow of the last value
constexpr unsigned kOffset = 2;
constexpr BYTE kFifoEnable = 0x01;
constexpr BYTE kRxFifoReset = 0x02;
constexpr BYTE kTxFifoReset = 0x04;
constexpr BYTE kDmaMode = 0x08;
constexpr BYTE kMiddleBits = 0x3C;  // bits 2-5, kept as last written when the trigger changes
constexpr BYTE kTriggerMask = 0xC0;
constexpr BYTE kTrigger1 = 0x00;
constexpr BYTE kTrigger4 = 0x40;
constexpr BYTE kTrigger8 = 0x80;
constexpr BYTE kTrigger14 = 0xC0;
}  // namespace Fcr

namespace Lcr {
constexpr unsigned kOffset = 3;
constexpr BYTE kWordLengthMask = 0x03;
constexpr BYTE kWordLength5 = 0x00;
constexpr BYTE kWordLength6 = 0x01;
constexpr BYTE kWordLength7 = 0x02;
constexpr BYTE kWordLength8 = 0x03;
constexpr BYTE kStopBitsMask = 0x04;  // 1.5 stop bits with 5-bit characters, 2 otherwise
constexpr BYTE kParityMask = 0x38;
constexpr BYTE kParityNone = 0x00;
constexpr BYTE kParityOdd = 0x08;
constexpr BYTE kParityEven = 0x18;
constexpr BYTE kParityMark = 0x28;
constexpr BYTE kParitySpace = 0x38;
constexpr BYTE kBreak = 0x40;
constexpr BYTE kDlab = 0x80;  // registers 0 and 1 address the divisor latch while set
}  // namespace Lcr

namespace Mcr {
constexpr unsigned kOffset = 4;
constexpr BYTE kDtr = 0x01;
constexpr BYTE kRts = 0x02;
constexpr BYTE kOut1 = 0x04;
constexpr BYTE kOut2 = 0x08;  // gates the interrupt output on a PC
constexpr BYTE kLoopback = 0x10;
}  // namespace Mcr

namespace Lsr {  // reading clears the error bits 1-4
constexpr unsigned kOffset = 5;
constexpr BYTE kDataReady = 0x01;
constexpr BYTE kOverrun = 0x02;
constexpr BYTE kParityError = 0x04;
constexpr BYTE kFramingError = 0x08;
constexpr BYTE kBreak = 0x10;
constexpr BYTE kThrEmpty = 0x20;
constexpr BYTE kTransmitterEmpty = 0x40;  // THR and shift register both empty
constexpr BYTE kRxFifoError = 0x80;
constexpr BYTE kErrorMask = kOverrun | kParityError | kFramingError | kBreak;
}  // namespace Lsr

namespace Msr {  // reading clears the delta bits 0-3
constexpr unsigned kOffset = 6;
constexpr BYTE kDeltaCts = 0x01;
constexpr BYTE kDeltaDsr = 0x02;
constexpr BYTE kTrailingEdgeRing = 0x04;
constexpr BYTE kDeltaDcd = 0x08;
constexpr BYTE kCts = 0x10;
constexpr BYTE kDsr = 0x20;
constexpr BYTE kRing = 0x40;
constexpr BYTE kDcd = 0x80;
constexpr BYTE kDeltaMask = 0x0F;
constexpr BYTE kStateMask = 0xF0;
}  // namespace Msr

namespace Scr {
constexpr unsigned kOffset = 7;
}

constexpr unsigned kUartRegisterCount = 8;
constexpr DWORD kUartFifoDepth = 16;  // bytes in each FIFO
