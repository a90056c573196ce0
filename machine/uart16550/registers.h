// Register numbers and bits of the 16550 as the model implements them.
// Register number = byte offset from the attach base / register stride.
#pragma once

#include <cstdint>

namespace machine::uart16550 {

namespace Reg {
inline constexpr unsigned kRbrThr = 0;  // DLAB = 0: read RBR, write THR
inline constexpr unsigned kDll = 0;     // DLAB = 1
inline constexpr unsigned kIer = 1;     // DLAB = 0
inline constexpr unsigned kDlm = 1;     // DLAB = 1
inline constexpr unsigned kIirFcr = 2;  // read IIR, write FCR
inline constexpr unsigned kLcr = 3;
inline constexpr unsigned kMcr = 4;
inline constexpr unsigned kLsr = 5;  // writes ignored
inline constexpr unsigned kMsr = 6;  // writes ignored
inline constexpr unsigned kScr = 7;
inline constexpr unsigned kCount = 8;
}  // namespace Reg

namespace Ier {
inline constexpr std::uint8_t kRxData = 0x01;  // also the character timeout
inline constexpr std::uint8_t kThrEmpty = 0x02;
inline constexpr std::uint8_t kLineStatus = 0x04;
inline constexpr std::uint8_t kModemStatus = 0x08;
inline constexpr std::uint8_t kMask = 0x0F;
}  // namespace Ier

namespace Iir {  // read only
inline constexpr std::uint8_t kNoInterrupt = 0x01;
inline constexpr std::uint8_t kLineStatus = 0x06;
inline constexpr std::uint8_t kRxData = 0x04;
inline constexpr std::uint8_t kCharTimeout = 0x0C;
inline constexpr std::uint8_t kThrEmpty = 0x02;
inline constexpr std::uint8_t kModemStatus = 0x00;
inline constexpr std::uint8_t kIdMask = 0x0F;
inline constexpr std::uint8_t kFifosEnabled = 0xC0;
}  // namespace Iir

namespace Fcr {  // write only
inline constexpr std::uint8_t kEnable = 0x01;
inline constexpr std::uint8_t kRxReset = 0x02;
inline constexpr std::uint8_t kTxReset = 0x04;
inline constexpr std::uint8_t kDmaMode = 0x08;  // ignored
inline constexpr std::uint8_t kTriggerMask = 0xC0;
inline constexpr unsigned kTriggerShift = 6;
// RX trigger level for each value of bits 6-7.
inline constexpr unsigned kTriggerLevels[4] = {1, 4, 8, 14};
}  // namespace Fcr

namespace Lcr {
inline constexpr std::uint8_t kWordLengthMask = 0x03;  // 5 + value data bits
inline constexpr std::uint8_t kTwoStopBits = 0x04;     // 1.5 with 5-bit words
inline constexpr std::uint8_t kParityEnable = 0x08;
inline constexpr std::uint8_t kEvenParity = 0x10;
inline constexpr std::uint8_t kStickParity = 0x20;
inline constexpr std::uint8_t kBreak = 0x40;
inline constexpr std::uint8_t kDlab = 0x80;
inline constexpr std::uint8_t kFramingMask = 0x3F;
}  // namespace Lcr

namespace Mcr {  // bits 5-7 read 0
inline constexpr std::uint8_t kDtr = 0x01;
inline constexpr std::uint8_t kRts = 0x02;
inline constexpr std::uint8_t kOut1 = 0x04;
inline constexpr std::uint8_t kOut2 = 0x08;  // gates the interrupt output
inline constexpr std::uint8_t kLoopback = 0x10;
inline constexpr std::uint8_t kOutputs = 0x0F;
inline constexpr std::uint8_t kMask = 0x1F;
}  // namespace Mcr

namespace Lsr {
inline constexpr std::uint8_t kDataReady = 0x01;
inline constexpr std::uint8_t kOverrun = 0x02;
inline constexpr std::uint8_t kParityError = 0x04;
inline constexpr std::uint8_t kFramingError = 0x08;
inline constexpr std::uint8_t kBreak = 0x10;
inline constexpr std::uint8_t kThrEmpty = 0x20;
inline constexpr std::uint8_t kTxEmpty = 0x40;
inline constexpr std::uint8_t kFifoError = 0x80;
// Errors that travel with a received character.
inline constexpr std::uint8_t kCharErrors = kParityError | kFramingError | kBreak;
// Bits cleared by reading LSR.
inline constexpr std::uint8_t kLineErrors = kOverrun | kCharErrors;
}  // namespace Lsr

namespace Msr {
inline constexpr std::uint8_t kDeltaCts = 0x01;
inline constexpr std::uint8_t kDeltaDsr = 0x02;
inline constexpr std::uint8_t kTrailingRi = 0x04;
inline constexpr std::uint8_t kDeltaDcd = 0x08;
inline constexpr std::uint8_t kDeltas = 0x0F;
inline constexpr std::uint8_t kCts = 0x10;
inline constexpr std::uint8_t kDsr = 0x20;
inline constexpr std::uint8_t kRi = 0x40;
inline constexpr std::uint8_t kDcd = 0x80;
inline constexpr std::uint8_t kInputs = 0xF0;
}  // namespace Msr

// Baud rate = kBaudClock / divisor (1.8432 MHz / 16).
inline constexpr unsigned kBaudClock = 115200;
inline constexpr unsigned kFifoDepth = 16;

}  // namespace machine::uart16550
