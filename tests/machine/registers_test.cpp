/*
 * Drives single UART models through their registers and checks reset values, register banking,
 * unused bits and address decoding. Each test builds its own unpaced model, so no state carries
 * over from one to the next. Accesses go through Regs, which multiplies the register number by the
 * stride, or straight to the model where the raw offset matters.
 */
#include <gtest/gtest.h>

#include "tests/machine/uart_test_support.h"

namespace machine::uart16550::test {
namespace {

TEST(ModelRegisters, ResetValues) {
  Uart16550Model uart(ModelOptions(TimeMode::kUnpaced));
  Regs regs(uart);
  EXPECT_EQ(regs.Get(Reg::kIer), 0x00);
  EXPECT_EQ(regs.Get(Reg::kIirFcr), 0x01);
  EXPECT_EQ(regs.Get(Reg::kLcr), 0x00);
  EXPECT_EQ(regs.Get(Reg::kMcr), 0x00);
  EXPECT_EQ(regs.Get(Reg::kLsr), Lsr::kThrEmpty | Lsr::kTxEmpty);
  EXPECT_EQ(regs.Get(Reg::kMsr), 0x00);
}

TEST(ModelRegisters, DlabBanksDivisorOverRbrAndIer) {
  Uart16550Model uart(ModelOptions(TimeMode::kUnpaced));
  Regs regs(uart);
  regs.Set(Reg::kIer, 0x05);
  // While kDlab is set, offsets 0 and 1 reach the divisor, low byte first: 0x34 and 0x12 make
  // 0x1234. The 0x05 written to kIer before must reappear once the bit is cleared.
  regs.Set(Reg::kLcr, Lcr::kDlab | k8N1);
  regs.Set(Reg::kDll, 0x34);
  regs.Set(Reg::kDlm, 0x12);
  EXPECT_EQ(regs.Get(Reg::kDll), 0x34);
  EXPECT_EQ(regs.Get(Reg::kDlm), 0x12);
  regs.Set(Reg::kLcr, k8N1);
  EXPECT_EQ(regs.Get(Reg::kIer), 0x05);
  EXPECT_EQ(uart.Peek().divisor, 0x1234);
  // Nothing was transmitted by the DLAB = 1 write at offset 0.
  EXPECT_EQ(uart.Counters().transmitted, 0u);
}

TEST(ModelRegisters, UnusedBitsReadZeroAndScratchKeepsItsByte) {
  Uart16550Model uart(ModelOptions(TimeMode::kUnpaced));
  Regs regs(uart);
  regs.Set(Reg::kIer, 0xFF);
  EXPECT_EQ(regs.Get(Reg::kIer), 0x0F);
  // Leaves out bit 4, the 16550's loopback bit, which would feed the modem outputs back into kMsr,
  // read further down.
  regs.Set(Reg::kMcr, 0xEF);
  EXPECT_EQ(regs.Get(Reg::kMcr), 0x0F);
  regs.Set(Reg::kScr, 0xA5);
  EXPECT_EQ(regs.Get(Reg::kScr), 0xA5);
  regs.Set(Reg::kLsr, 0x00);
  regs.Set(Reg::kMsr, 0xFF);
  EXPECT_EQ(regs.Get(Reg::kLsr), Lsr::kThrEmpty | Lsr::kTxEmpty);
  EXPECT_EQ(regs.Get(Reg::kMsr) & Msr::kDeltas, 0x00);
}

TEST(ModelRegisters, PeekHasNoSideEffects) {
  Uart16550Model uart(ModelOptions(TimeMode::kUnpaced));
  Regs regs(uart);
  regs.Program(1, k8N1);
  regs.Set(Reg::kIer, Ier::kLineStatus | Ier::kRxData);
  uart.InjectReceived({0x41}, Lsr::kParityError);
  // The second round shows that the first cleared nothing; a real kLsr read would have cleared the
  // parity error.
  for (int i = 0; i < 2; ++i) {
    const RegisterPeek peek = uart.Peek();
    EXPECT_EQ(peek.lsr & (Lsr::kDataReady | Lsr::kParityError), Lsr::kDataReady | Lsr::kParityError);
    EXPECT_EQ(peek.iir & Iir::kIdMask, Iir::kLineStatus);
    EXPECT_EQ(peek.rxLevel, 1u);
    EXPECT_EQ(peek.lcr, k8N1);
    EXPECT_EQ(peek.divisor, 1);
  }
  EXPECT_EQ(regs.Get(Reg::kRbrThr), 0x41);
}


class ModelStride : public ::testing::TestWithParam<unsigned> {};

TEST_P(ModelStride, RegistersSitAtMultiplesOfTheStride) {
  const unsigned stride = GetParam();
  Uart16550Model uart(ModelOptions(TimeMode::kUnpaced, nullptr, stride));
  Regs regs(uart, stride);
  regs.Set(Reg::kScr, 0x5A);
  EXPECT_EQ(uart.Read(7 * stride), 0x5A);
  // At stride 4 this tries 29 to 31 and 1 to 3, around the scratch register at 28. At stride 1
  // there are no gaps and the loop does not run.
  for (unsigned off = 1; off < stride; ++off) {
    uart.Write(7 * stride + off, 0x11);  // ignored
    EXPECT_EQ(uart.Read(7 * stride + off), 0xFF);
    EXPECT_EQ(uart.Read(off), 0xFF);
  }
  EXPECT_EQ(regs.Get(Reg::kScr), 0x5A);
  EXPECT_EQ(uart.Read(8 * stride), 0xFF);  // past the last register
}

INSTANTIATE_TEST_SUITE_P(ModelStrides, ModelStride, ::testing::Values(1u, 2u, 4u, 8u));

}  // namespace
}  // namespace machine::uart16550::test
