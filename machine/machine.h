// The emulated PC: the I/O-port space (64 Ki ports), the physical memory
// space (64-bit addresses), the interrupt controller, and the record of every
// bus access.
//
// Populating one for a port, as the registry describes it:
//   pc.Io().Attach(0x3F8, 8, &uart);                  // or pc.Memory() for a mapped UART
//   pc.Interrupts().MapSystemInterrupt(sysIntr, irq);  // before the driver ties sysIntr
//   uart drives pc.Interrupts().Line(irq)
// A system interrupt nobody mapped is unknown: tying it fails.
#pragma once

#include <cstdint>

#include "machine/access_recorder.h"
#include "machine/bus.h"
#include "machine/interrupt_controller.h"

namespace machine {

class Machine {
 public:
  static constexpr std::uint64_t kIoPorts = 0x10000;

  Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Bus& Io() { return io_; }
  Bus& Memory() { return memory_; }
  Bus& BusOf(BusSpace space) { return space == BusSpace::Io ? io_ : memory_; }
  InterruptController& Interrupts() { return interrupts_; }
  AccessRecorder& Accesses() { return recorder_; }

 private:
  AccessRecorder recorder_;
  Bus io_;
  Bus memory_;
  InterruptController interrupts_;
};

}  // namespace machine
