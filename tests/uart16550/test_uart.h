// Uart16550 with its fields open to the tests.
#pragma once

#include "driver/uart16550/uart16550.h"
#include "platform/kernel.h"

class TestUart : public Uart16550 {
 public:
  using Uart16550::Uart16550;
  // As every class derived from Uart16550: the interrupt thread ends before
  // this part of the object goes.
  ~TestUart() override { StopInterruptThread(); }
  using Uart16550::intrEvent;
  using Uart16550::regBase;
  using Uart16550::regIsIo;
  using Uart16550::regs;
  using Uart16550::regStride;
  using Uart16550::sysIntr;
  using Uart16550::txFifoEnabled;
  using Uart16550::txFlowBlocked;
  using Uart16550::waterMarker;
};

struct TestUartDeleter {
  void operator()(TestUart* uart) const { kernel::DeleteObject(uart); }
};
