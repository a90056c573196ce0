// The 16550's register file and receive FIFO as the programmer sees them:
// what a read answers and what a write leaves, the interrupt
// identification, LSR and MSR, given the transmitter's queue and the modem
// inputs as the line side last reported them. It knows no wire, no clock
// and no lock: the model (uart16550_model.h) tells it the time where a
// register keeps one (the receive FIFO's character timeout) and does the
// line side's part of each access around it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/uart16550/line_format.h"
#include "machine/uart16550/receiver.h"
#include "machine/uart16550/registers.h"

namespace machine::uart16550 {

// The consumer's modem inputs (CTS, DSR, RI, DCD in MSR positions) and a
// change counter per input, so that a pulse between two looks is not lost.
struct LineInputs {
  std::uint8_t levels = 0;
  std::array<std::uint32_t, 4> changes{};  // CTS, DSR, RI, DCD
};

struct RegisterCore {
  std::uint16_t divisor = 0;
  std::uint8_t ier = 0;
  std::uint8_t fcr = 0;  // enable and trigger bits as last programmed
  std::uint8_t lcr = 0;
  std::uint8_t mcr = 0;
  std::uint8_t msr = 0;
  std::uint8_t scr = 0;
  std::uint8_t lastRbr = 0;  // what RBR reads when the FIFO is empty
  Receiver rx;
  std::size_t txQueued = 0;  // shift register + THR / TX FIFO, as last seen
  bool threLevel = true;
  bool threPending = false;
  // Where the modem inputs came from and their change counts at the last
  // look; a new origin sets no delta bit for changes made before it.
  const void* inputsOrigin = nullptr;
  std::array<std::uint32_t, 4> inputChanges{};

  bool Dlab() const { return (lcr & Lcr::kDlab) != 0; }
  bool Loopback() const { return (mcr & Mcr::kLoopback) != 0; }
  LineFormat Format() const { return {divisor, static_cast<std::uint8_t>(lcr & Lcr::kFramingMask)}; }
  std::uint8_t Lsr() const;
  // Inline: the model asks at every access.
  std::uint8_t InterruptId() const {
    const std::uint8_t id = rx.InterruptId(ier);
    if (id != Iir::kNoInterrupt) return id;
    if ((ier & Ier::kThrEmpty) && threPending) return Iir::kThrEmpty;
    if ((ier & Ier::kModemStatus) && (msr & Msr::kDeltas)) return Iir::kModemStatus;
    return Iir::kNoInterrupt;
  }
  // IIR as read: also clears a THR-empty source it reports.
  std::uint8_t ReadIir();
  // LSR as read: also clears OE, PE, FE and BI.
  std::uint8_t ReadLsr();
  // MSR as read: also clears the delta bits.
  std::uint8_t ReadMsr();
  // Pops RBR; false when the FIFO was empty (RBR reads its last value).
  bool ReadRbr(TimePoint now, std::uint8_t* value);
  void WriteIer(std::uint8_t value);
  // The transmitter's queue as the line side reports it; true when it holds
  // two or more (a FIFO load).
  bool UpdateThre(std::size_t queueSize);
  void UpdateModemInputs(const LineInputs& inputs, const void* origin) {
    // Nothing moved since the last look (inline: this runs at every look at
    // the line; the counts compared one by one, where the array's == calls memcmp).
    if (origin == inputsOrigin && (inputs.levels & Msr::kInputs) == (msr & Msr::kInputs) &&
        inputs.changes[0] == inputChanges[0] && inputs.changes[1] == inputChanges[1] &&
        inputs.changes[2] == inputChanges[2] && inputs.changes[3] == inputChanges[3]) {
      return;
    }
    ApplyModemInputs(inputs, origin);
  }
  void ApplyModemInputs(const LineInputs& inputs, const void* origin);
};

}  // namespace machine::uart16550
