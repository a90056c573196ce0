// The registers and bits of the 16550 that the handler uses, as the chip
// publishes them (register numbers in units of the stride).
#pragma once

#include "platform/types.h"

namespace isr {

constexpr unsigned kUartRegisterSlots = 8;

namespace reg {
constexpr unsigned kRbr = 0;  // read: received character
constexpr unsigned kThr = 0;  // write: character to send
constexpr unsigned kIer = 1;
constexpr unsigned kIir = 2;
constexpr unsigned kLsr = 5;
constexpr unsigned kMsr = 6;
}  // namespace reg

namespace iir {
constexpr BYTE kNoInterruptPending = 0x01;
constexpr BYTE kIdMask = 0x0F;
constexpr BYTE kModemStatus = 0x00;
constexpr BYTE kThrEmpty = 0x02;
constexpr BYTE kReceivedData = 0x04;
constexpr BYTE kLineStatus = 0x06;
constexpr BYTE kCharacterTimeout = 0x0C;
constexpr BYTE kReceivedDataAlias = 0x0E;
constexpr BYTE kFifosEnabled = 0xC0;
}  // namespace iir

namespace ier {
constexpr BYTE kReceivedData = 0x01;  // received data available and character time-out
}  // namespace ier

namespace lsr {
constexpr BYTE kDataReady = 0x01;
constexpr BYTE kOverrun = 0x02;
constexpr BYTE kErrorMask = 0x1E;  // overrun, parity, framing, break
}  // namespace lsr

namespace msr {
constexpr BYTE kDeltaMask = 0x0F;
constexpr BYTE kStateMask = 0xF0;
}  // namespace msr

constexpr unsigned kTxFifoDepth = 16;

}  // namespace isr
