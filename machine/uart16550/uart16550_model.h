// A register-accurate 16550 UART for the emulated machine.
//
// Attach: construct with the register stride and the time mode, hand it the
// interrupt line, and attach it to a bus as a machine::BusDevice at any base:
//   Uart16550Model::Options options;  // {regStride, timeMode, irq}
//   options.timeMode = TimeMode::kPaced;
//   Uart16550Model uart(options);
//   uart.SetIrqLine(&irq4);
// Register n sits at offset n * stride; an offset that is not a multiple of
// the stride, or beyond the eighth register, reads 0xFF and ignores writes.
// The interrupt output is a level (any enabled source pending, gated by MCR
// OUT2), driven on the IrqLine with no lock held, only when it changes.
// Reset state: divisor 0 (the line stands still until one is programmed),
// LCR 0, FIFOs off.
//
// Connect the line side with one endpoint (endpoints.h): LoopbackPlug,
// NullModemCable, PtyEndpoint (Name() is the pty a program opens),
// TcpEndpoint::Listen / Connect (Port()). With none, the inputs are idle and
// what is transmitted goes nowhere (it is still recorded). Destroy endpoints
// before the models they connect.
//
// Control API for tests: InjectReceived (optionally with parity / framing
// errors), InjectBreak, InjectOverrun, SetModemInputs, TakeTransmitted,
// Counters, and Peek (the registers without the side effects of reading
// them: divisor, IER, IIR, FCR, LCR, MCR, LSR, MSR, SCR, FIFO levels, the
// interrupt output).
//
// Time modes: paced, the line runs at the programmed baud rate in real time
// (work is done on register access and on the model's own timer thread that
// wakes only for interrupt-relevant events), on the line's own time
// (line_clock.h), which holds still while a raised interrupt that a handler
// serves waits for it longer than the FIFO can bear; unpaced, a character completes
// as soon as the other side can take it, and the character timeout fires
// once the line has nothing more to deliver. The transmitter's mode governs
// each direction of a cable.
//
// Parts: the register file and receive FIFO (register_core.h, which knows
// no wire and no clock), the line sides it is told of (wire.h), and the
// pacing around them (the line clock's holds, the timer's wakes, the
// publishing of the interrupt level), which stay here.
//
// Locks (the whole order is in machine/machine_lock.h): the model's lock,
// taken before the lock of its timer (scheduler.h) and of a wire (wire.h),
// with no call out (IrqLine, other models, endpoints) made while it is held;
// and before it the publishing lock, held across the call on the IrqLine.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "machine/bus_device.h"
#include "machine/uart16550/line_clock.h"
#include "machine/uart16550/line_faults.h"
#include "machine/uart16550/line_format.h"
#include "machine/uart16550/line_observer.h"
#include "machine/uart16550/listener_slot.h"
#include "machine/uart16550/receiver.h"
#include "machine/uart16550/register_core.h"
#include "machine/uart16550/registers.h"
#include "machine/uart16550/scheduler.h"
#include "machine/uart16550/wire.h"
#include "machine/machine_lock.h"

namespace machine::uart16550 {

enum class TimeMode { kUnpaced, kPaced };

struct LineCounters {
  std::uint64_t received = 0;  // characters stored in the RX FIFO
  std::uint64_t transmitted = 0;
  std::uint64_t framingErrors = 0;
  std::uint64_t parityErrors = 0;
  std::uint64_t overruns = 0;
  std::uint64_t breaksReceived = 0;
  std::uint64_t breaksSent = 0;
  std::uint64_t dropped = 0;  // characters a line fault took before the receiver saw them
  std::uint64_t unseen = 0;   // characters line noise changed with no error bit to show it
  std::uint64_t glitches = 0;  // modem input pulses line noise made
};

// Register contents as they stand, read without side effects.
struct RegisterPeek {
  std::uint16_t divisor = 0;
  std::uint8_t ier = 0;
  std::uint8_t iir = 0;
  std::uint8_t fcr = 0;  // enable and trigger bits as last programmed
  std::uint8_t lcr = 0;
  std::uint8_t mcr = 0;
  std::uint8_t lsr = 0;
  std::uint8_t msr = 0;
  std::uint8_t scr = 0;
  std::size_t rxLevel = 0;
  std::size_t txLevel = 0;  // THR / TX FIFO, not counting the shift register
  bool irqOutput = false;
};

class Uart16550Model final : public BusDevice, private WireListener, private TimerTarget {
 public:
  struct Options {
    unsigned regStride = 1;
    TimeMode timeMode = TimeMode::kUnpaced;
    IrqLine* irq = nullptr;
  };

  // A model whose timer the host would not give is not Ready(): it reads
  // as an empty window (0xFF, writes ignored), and StartError() says why.
  explicit Uart16550Model(const Options& options);
  ~Uart16550Model() override;
  Uart16550Model(const Uart16550Model&) = delete;
  Uart16550Model& operator=(const Uart16550Model&) = delete;

  bool Ready() const { return scheduler_->Ready(); }
  const std::string& StartError() const { return scheduler_->StartError(); }

  std::uint8_t Read(std::uint64_t offset) override;
  void Write(std::uint64_t offset, std::uint8_t value) override;

  // Once this returns the old line is called no more (it may be destroyed).
  void SetIrqLine(IrqLine* irq);
  TimeMode Mode() const { return paced_ ? TimeMode::kPaced : TimeMode::kUnpaced; }

  // Line side. The wire this UART transmits on (fixed for its life), and the
  // wire it receives from (null: nothing connected, inputs idle). Call with
  // no lock held and not from within a notification of the old source.
  const std::shared_ptr<Wire>& LineOut() const { return outWire_; }
  void ConnectLineIn(std::shared_ptr<Wire> source);

  // Control API. Injected characters complete now, in the receiver's own
  // framing; `errors` are Lsr::kParityError and/or Lsr::kFramingError.
  void InjectReceived(const std::vector<std::uint8_t>& bytes, std::uint8_t errors = 0);
  void InjectBreak();
  void InjectOverrun();
  // CTS, DSR, RI, DCD as MSR bits 4-7. With a cable, the far end's next
  // change of its outputs overrides these.
  void SetModemInputs(std::uint8_t msrInputs);
  // Faults (line_faults.h) of what reaches the receiver from the line (not
  // the loopback mode's internal path); `stream` tells the line sides of
  // one seed apart. Default settings: a clean line, nothing drawn.
  void SetLineFaults(const LineFaults& faults, std::uint64_t stream);
  // These three bring the model up to the present first (as a register
  // access would) but change no register.
  // Characters put on the line since the last call (not loopback mode).
  std::vector<std::uint8_t> TakeTransmitted();
  LineCounters Counters();
  RegisterPeek Peek();
  LineFormat Format() const;
  // Wait at most `timeout` until `count` characters in all have been put on
  // the line (Counters().transmitted), or until the registers satisfy
  // `condition`; false when the bound passed first.
  bool WaitTransmitted(std::uint64_t count, std::chrono::milliseconds timeout);
  bool WaitRegisters(const std::function<bool(const RegisterPeek&)>& condition, std::chrono::milliseconds timeout);

  // A recorder of the port (line_observer.h), null for none. It hears the
  // port's state at once, then every change. Once this returns the old one
  // is called no more. Call with no lock held.
  void SetObserver(LineObserver* observer);

  // The timer thread behind this model (for benchmarks).
  const Scheduler& Timer() const { return *scheduler_; }

  // The time this model's line runs on (line_clock.h), and its time now.
  // Call ShareLineClock before the two ends of a cable exchange anything:
  // both ends then run on `other`'s clock (a model whose own clock someone
  // else shares, or with no free slot there, keeps its own).
  LineClock& LineTime() const { return *lineClock_.load(std::memory_order_acquire); }
  TimePoint LineNow() const { return LineTime().Now(); }
  void ShareLineClock(Uart16550Model& other);

 private:
  void LineChanged() override;
  void OnTimer() override;

  // All of the following expect mutex_ held.
  // Brings the line sides up to `now`; nothing to do (Quiet) costs no wire
  // lock. False: it was quiet and changed nothing. Inline: most accesses
  // end here.
  bool Advance(TimePoint now) { return !Quiet(now) && Look(now); }
  // The look at both wires that Advance makes when not Quiet; true.
  bool Look(TimePoint now);
  // Whether Advance(now) would find nothing: no change on either wire since
  // it last looked, nothing due on them or in the receiver before `now`, and
  // no change here that it depends on (Unquiet).
  bool Quiet(TimePoint now) const {
    return quiet_.valid && now < quiet_.until && outWire_->Changes() == quiet_.out &&
           source_->Changes() == quiet_.source;
  }
  void Unquiet() { quiet_.valid = quiet_.outValid = false; }
  // Only the receive side's part is stale (the line out stands as seen).
  void UnquietIn() { quiet_.valid = false; }
  void ReceiveFrom(WireState& source, Route route, TimePoint now, bool& shrank);
  void Store(const ReceivedChar& c, TimePoint at);
  void UpdateThre(std::size_t queueSize);
  // `changed` is set when the read changed a register's state (what it
  // clears or pops), left alone otherwise.
  std::uint8_t ReadRegister(unsigned reg, TimePoint now, bool& changed);
  void WriteRegister(unsigned reg, std::uint8_t value, TimePoint now);
  void WriteThr(std::uint8_t value, TimePoint now);
  void WriteFcr(std::uint8_t value, TimePoint now);
  void LineSettingsChanged(TimePoint now);
  void WriteMcr(std::uint8_t value, TimePoint now);
  ReceivedChar DecodeItem(const LineItem& item) const;
  void StoreThroughFaults(const LineItem& item);
  // `receive`: the receive side's inputs changed too (else its last
  // prediction, rxWake_, stands).
  void Reschedule(TimePoint now, bool receive = true);
  // Holds the line while a raised interrupt waits for its handler, from a
  // little before the wait would show on the line (the FIFO overflowing, the
  // transmitter running dry) until the interrupt falls. True: the hold is to
  // go, once the next wake holds the line (Settle).
  // `served`: the IrqLine's handler has the interrupt in service.
  bool HoldForInterrupt(bool desired, bool served, TimePoint now);
  bool Served() const { return irq_ != nullptr && charTime_ != Duration(0) && irq_->Served(); }
  void HoldForTransmitter(bool served, TimePoint now);
  // How long the receive FIFO's room lasts, less half a character.
  Duration ReceiveBudget() const;
  void ReleaseTransmitterHold();
  // Reschedules if anything the next wake depends on may have changed (or
  // when `force`), and recomputes the interrupt output. Run again with
  // nothing changed since, it finds nothing to do (SettleDue).
  void Settle(TimePoint now, bool force = false);
  // Whether Settle may find something to do, for an access that changed
  // nothing itself: a handler's service began or ended since (paced), or
  // something outside the accesses changed its inputs (the clock shared,
  // the IrqLine replaced).
  bool SettleDue() const { return settleDue_ || scheduleDirty_ || (paced_ && Served() != settledServed_); }
  // Tells the observer what changed since it was last told.
  void TellObserver(TimePoint now);

  // Makes the calls out that the last changes need: the interrupt level and
  // the notifications of the far ends. Call with no lock held. Only one
  // thread notifies at a time; the others leave that to it. The level is
  // out before Flush returns, on any thread: its calls are made one at a
  // time, each with the level read after the last call ended, so levels
  // reach the IrqLine in the order they were computed, and the last level
  // always arrives. A fall and rise between two looks is replayed as a
  // low-high pair, so that no new rising edge is lost.
  void Flush();
  // Expects mutex_ held: whether the state differs from what has been
  // published, so that an access that changed nothing makes no call out.
  bool PublishDue() const;
  // Expects mutex_ held: whether the interrupt level (or line) differs from
  // what the IrqLine was last told, or a call telling it has not ended.
  bool LevelDue() const;
  // Takes the notifications due; answers LevelDue().
  bool TakeKicks(std::shared_ptr<Wire>& lineConsumer, std::shared_ptr<Wire>& sourceProducer);
  // The same, expecting mutex_ held.
  bool TakeKicksLocked(std::shared_ptr<Wire>& lineConsumer, std::shared_ptr<Wire>& sourceProducer);
  // A flusher's pass: what it took, and whether it is the flusher.
  struct Kicks {
    bool flushing = false;
    bool levelDue = false;
    std::shared_ptr<Wire> lineConsumer;
    std::shared_ptr<Wire> sourceProducer;
  };
  // For an access, expecting mutex_ held: when this thread may become the
  // flusher, becomes it and takes the first pass's kicks under the
  // access's own hold, so that Flush need not take the lock again for
  // them; false: the access calls Flush as before.
  bool TakeFirstKicksLocked(Kicks& kicks);
  // Flush's loop from a pass already taken (kicks.flushing).
  void FlushFrom(Kicks& kicks);
  // Tells the IrqLine the level until it stands as published. Call with no
  // lock held; waits for another thread's call on the line to end. The
  // flushes that a SetLevel's handler asked for on this thread run once the
  // outermost call on a line has returned (FlushesAfterSetLevel).
  void PublishLevel();
  // The part of PublishLevel under publishMutex_.
  void PublishLevelHeld();
  // Runs the flushes deferred on this thread, when it is inside no SetLevel.
  static void FlushesAfterSetLevel();

  const unsigned stride_;
  const bool paced_;
  const std::shared_ptr<Wire> outWire_;
  const std::shared_ptr<Wire> idleSource_;
  const std::unique_ptr<Scheduler> scheduler_;  // this model's timer thread
  std::atomic<LineClock*> lineClock_;  // written under mutex_

  mutable MachineMutex mutex_{LockRank::kModel};  // guards everything below; taken before any wire lock
  IrqLine* irq_ = nullptr;
  std::shared_ptr<Wire> source_;
  RegisterCore core_;  // the registers and the receive FIFO
  std::unique_ptr<LineFaultInjector> faults_;  // null: a clean line
  Duration charTime_{0};
  bool rxTimed_ = false;  // the line we receive from runs in real time
  LineCounters counters_;
  bool irqDesired_ = false;
  // The model's slots in *lineClock_: a raised receive interrupt; THRE after
  // a FIFO load; a service in progress (delivery to acknowledgement); a THR
  // write the far end has not yet been told of.
  struct HoldSlots {
    int irq = -1, thre = -1, service = -1, kick = -1;
  };
  // All four or none (false).
  static bool AddHoldSlots(LineClock& clock, HoldSlots* slots);
  static void RemoveHoldSlots(LineClock& clock, const HoldSlots& slots);
  HoldSlots slots_;
  bool holdingForIrq_ = false;  // the slot holds
  std::uint8_t heldForId_ = 0;  // the IIR identification it holds for
  ServiceWatch* serviceWatch_ = nullptr;  // its handle, given to the IrqLine
  Duration serviceBudget_{-1};
  std::atomic<bool> holdingForKick_{false};  // written under mutex_; Flush looks first without it
  bool holdingForThre_ = false;
  bool txLoadSinceThre_ = false;  // the transmitter held two or more since THRE last held the line
  std::uint64_t irqFalls_ = 0;  // high-to-low changes of irqDesired_
  bool kickLineConsumer_ = false;
  bool kickSourceProducer_ = false;
  std::optional<TimePoint> scheduledWake_;
  // What the last Reschedule looked at, to skip it when nothing changed.
  struct ScheduleInputs {
    std::uint8_t ier, fcr, lcr, mcr, lineErrors;
    std::uint16_t divisor;
    std::size_t rxLevel, txQueued;
    bool timeoutPending;
    bool operator==(const ScheduleInputs& o) const {
      return ier == o.ier && fcr == o.fcr && lcr == o.lcr && mcr == o.mcr && lineErrors == o.lineErrors &&
             divisor == o.divisor && rxLevel == o.rxLevel && txQueued == o.txQueued &&
             timeoutPending == o.timeoutPending;
    }
    // All that the receive side's prediction looks at.
    bool SameForReceive(const ScheduleInputs& o) const {
      return ier == o.ier && fcr == o.fcr && lcr == o.lcr && mcr == o.mcr && lineErrors == o.lineErrors &&
             divisor == o.divisor && rxLevel == o.rxLevel && timeoutPending == o.timeoutPending;
    }
  };
  ScheduleInputs CurrentScheduleInputs() const;
  std::optional<ScheduleInputs> scheduledFor_;
  std::optional<TimePoint> rxWake_;  // the receive side's next wake, as last predicted
  bool scheduleDirty_ = true;  // the line brought something since
  bool settleDue_ = true;       // Settle's inputs changed outside an access
  bool settledServed_ = false;  // Served() as the last Settle saw it (paced)
  // What the last full Advance found, for Quiet: the wires' change counts
  // and the earliest line time anything is due.
  struct QuietState {
    bool valid = false;
    bool outValid = false;  // the line out's part alone holds (outUntil, out)
    bool withRoom = false;  // the receiver had room: more room takes nothing more
    TimePoint until{};
    TimePoint outUntil{};  // the line out's own part of `until`
    std::uint32_t out = 0, source = 0;
  };
  QuietState quiet_;
  bool toldWantsPushes_ = true;  // what the source's producer was last told
  std::vector<LineItem> scratch_;
  LineObserver* observer_ = nullptr;
  LineObserver::PortState told_;  // what the observer was last told

  // What the IrqLine has been told, guarded by mutex_: written once the call
  // that told it has returned.
  IrqLine* publishedTo_ = nullptr;
  bool publishedLevel_ = false;
  std::uint64_t publishedFalls_ = 0;

  // The fiber mode: a host thread outside the machine (a test, a bench) that
  // looks at or drives the chip through the control API has the call run on
  // the machine thread, so that it never races the machine's own accesses.
  // (Bus accesses stay where they are made: a test's scripted register
  // sequence would otherwise cost a hand-off per access.)
  static bool OutsideTheMachine();
  template <class F>
  static auto OnTheMachine(F call) -> decltype(call()) {
    if constexpr (std::is_void_v<decltype(call())>) {
      fibers::RunOnMachineThread(call, fibers::kServicePriority);
    } else {
      decltype(call()) result{};
      fibers::RunOnMachineThread([&] { result = call(); }, fibers::kServicePriority);
      return result;
    }
  }

  std::atomic<int> flushRequests_{0};
  // Held from reading the level to publish until its SetLevel returns, so
  // that calls on the IrqLine go one at a time and SetIrqLine can wait out a
  // call on the old line. Recursive: a SetLevel may call back into the chip
  // or replace the line. Taken before mutex_.
  MachineRecursiveMutex publishMutex_{LockRank::kModelPublish};
  bool inSetLevel_ = false;  // guarded by publishMutex_
};

}  // namespace machine::uart16550
