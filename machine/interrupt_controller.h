// The emulated machine's interrupt controller: 256 level-driven IRQ lines,
// the mapping of system interrupts to IRQs, the chains of installable
// handlers, and one thread that delivers interrupts ("interrupt time").
//
// A line is taken in service when it is high, unmasked, not in service and at
// least one system interrupt mapped to it is tied. Delivery, on the
// controller's thread: the handlers chained on the IRQ run in load order
// until one answers other than kChain; kNop means handled, nothing to signal,
// and ends the service at once; any other answer names the system interrupt
// to signal. With no handler or when all chained, the IRQ's first mapped
// system interrupt is signalled. The line then stays in service until that
// system interrupt is acknowledged, and fires again after the acknowledgement
// if it is still high. A named system interrupt that is unknown or not tied
// ends the service, as kNop does.
//
// A line that never stops: when a line is taken in service kStuckDeliveries
// times in a row without having fallen in between (every delivery found
// nothing to serve, e.g. two devices on one IRQ whose driver cannot see the
// other), it is masked as stuck, counted and logged once. It stays masked
// until its level falls or its system interrupts are tied afresh, so the
// controller never loops at interrupt time.
//
// A thread that raises lines and then, holding no lock, calls
// DeliverRaisedLines (the models' timer thread) has the lines it raised
// delivered on itself, one hand-off fewer, when no other delivery is in
// progress; otherwise the controller's thread delivers them. Either way one
// delivery runs at a time, and the delivering thread is at interrupt time.
//
// The fiber mode delivers on the machine thread itself, inline: a line a
// fiber raises inside a bus access is delivered on that fiber when its
// outermost access ends; one that becomes ready to fire where the fiber holds
// no machine lock (an acknowledgement, an unmask, a tie) is delivered there
// and then; and whoever delivers goes on with every line ready meanwhile,
// until none is. The delivering fiber runs at the urgency of the machine's
// own fibers while it delivers. The controller's fiber is left only the
// lines raised by host threads outside the machine and those raised where a
// fiber holds a machine lock outside a bus access.
//
// A device that asks (IrqLine::SetServiceWatch) is told, with no lock held,
// when its line is taken in service and when that service ends (the
// acknowledgement, a kNop answer, or the system interrupt untied): once per
// each, though a new service may be told begun before the last one ended.
//
// A handler acknowledges at interrupt time by calling Acknowledge from its
// service routine (kernel::AcknowledgeInterrupt): the acknowledgement is kept
// and the line leaves service as soon as the delivery ends.
//
// Locks: mutex_ alone; handlers run and signals go out with it released, so
// a device may set its level from any thread, also from inside a bus access
// made by a handler at interrupt time. The bus locks and the devices' own
// locks come before mutex_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/bus_device.h"
#include "machine/clock.h"
#include "machine/service_thread.h"
#include "machine/machine_lock.h"

namespace machine {

struct EndedServices;

namespace controller_detail {
// How deep this thread is in bus accesses (counted on the machine thread): in
// the fiber mode a line raised inside one is delivered when the outermost
// ends, holding no machine lock.
inline thread_local unsigned accessDepth = 0;
// Lines this thread raised and delivers itself, waiting.
inline thread_local unsigned raisedCount = 0;
}  // namespace controller_detail

class InterruptController {
 public:
  static constexpr unsigned kIrqCount = 256;
  // Answers of a handler's service routine.
  static constexpr std::uint32_t kChain = 0xFFFFFFFFu;
  static constexpr std::uint32_t kNop = 0;
  static constexpr unsigned kStuckDeliveries = 1000;

  using ServiceRoutine = std::function<std::uint32_t()>;
  using Signal = std::function<void()>;
  using HandlerId = std::uint64_t;

  struct LineStatus {
    bool level = false;
    bool masked = false;
    bool inService = false;
    bool stuck = false;            // masked for never falling
    std::uint64_t deliveries = 0;  // times taken in service
  };

  InterruptController();
  ~InterruptController();
  InterruptController(const InterruptController&) = delete;
  InterruptController& operator=(const InterruptController&) = delete;
  // Empty, or why the delivery thread did not start (nothing is delivered).
  const std::string& StartError() const { return startError_; }

  // The line a device drives. irq < kIrqCount.
  IrqLine& Line(unsigned irq);
  // An input of its own on the line, for one of several devices that share
  // it: the line is high while any of its inputs is (a wired OR, as on a
  // shared level-triggered line), so one device lowering its request does
  // not hide another's. Null beyond kInputsPerLine inputs on one line.
  IrqLine* SharedInput(unsigned irq);
  static constexpr unsigned kInputsPerLine = 64;

  // Makes sysIntr known, on the IRQ. Refuses kNop, kChain, an IRQ out of
  // range and a system interrupt already mapped. The first one mapped on an
  // IRQ is the one signalled when no handler names another.
  bool MapSystemInterrupt(std::uint32_t sysIntr, unsigned irq);

  // Fails for an unknown system interrupt or one already tied. Tying the
  // first system interrupt of a line unmasks the line and clears a stale
  // service.
  bool Tie(std::uint32_t sysIntr, Signal signal);
  // Unties; the line fires no more for it. Ends a service delivered to it.
  void Disable(std::uint32_t sysIntr);
  void Acknowledge(std::uint32_t sysIntr);
  // Masking waits for a delivery in progress on the line to finish, unless
  // called at interrupt time. Unmasking a high line fires it.
  void Mask(std::uint32_t sysIntr, bool mask);

  // Chains a service routine on the IRQ, behind those already there.
  HandlerId AddHandler(unsigned irq, ServiceRoutine service);
  // Waits for a running call of the routine to finish, unless called at
  // interrupt time; the routine is not called again after this returns.
  void RemoveHandler(HandlerId id);

  // All clear for an IRQ out of range.
  LineStatus Status(unsigned irq) const;
  // How many times a line was masked as stuck.
  std::uint64_t StuckLinesMasked() const;
  // True on the controller's own thread (at interrupt time).
  bool AtInterruptTime() const;

  // For the calling thread, from now on: a line it raises waits for its
  // DeliverRaisedLines instead of waking the controller's thread.
  static void DeliverWhatThisThreadRaises();
  // Call with no lock held: delivers the lines this thread raised.
  static void DeliverRaisedLines();

  // Around one bus access (the bus's own): in the fiber mode a line a device
  // raises inside it is delivered on the accessing fiber once the outermost
  // access ends, instead of by the controller's fiber.
  class AccessScope {
   public:
    // The machine thread (and only it, at the start of a bus access) holds
    // the run token: the one check that costs no call.
    AccessScope() : counted_(lock_detail::tokenDepth > 0) {
      if (counted_) ++controller_detail::accessDepth;
    }
    ~AccessScope() {
      if (counted_ && --controller_detail::accessDepth == 0 && controller_detail::raisedCount != 0) {
        DeliverRaisedLines();
      }
    }
    AccessScope(const AccessScope&) = delete;
    AccessScope& operator=(const AccessScope&) = delete;

   private:
    const bool counted_;
  };

  // Stops the controller's thread; lines then no longer deliver.
  void Shutdown();

 private:
  struct Handler {
    HandlerId id;
    ServiceRoutine service;
    bool running = false;  // guarded by mutex_
    bool removed = false;  // guarded by mutex_
  };

  class LineInput : public IrqLine {
   public:
    LineInput(InterruptController& owner, unsigned irq, unsigned input) : owner_(owner), irq_(irq), input_(input) {}
    void SetLevel(bool high) override { owner_.SetLevel(irq_, input_, high); }
    bool Served() const override { return owner_.served_[irq_].load(std::memory_order_relaxed); }
    void SetServiceWatch(ServiceWatch* watch) override { watch_.store(watch); }
    ServiceWatch* Watch() const { return watch_.load(); }
    unsigned Irq() const { return irq_; }

   private:
    InterruptController& owner_;
    const unsigned irq_;
    const unsigned input_;  // its bit in the line's inputsHigh
    std::atomic<ServiceWatch*> watch_{nullptr};
  };

  struct SysIntr {
    std::uint32_t number;
    unsigned irq;
    Signal signal;  // empty while not tied
  };

  // Everything below guarded by mutex_.
  struct LineState {
    bool level = false;             // some input high
    std::uint64_t inputsHigh = 0;   // bit per input driving the line high
    unsigned inputsGiven = 1;       // input 0 is Line(irq)'s
    bool masked = false;
    bool inService = false;
    bool delivering = false;       // handlers running or the signal going out
    bool acknowledgedEarly = false;
    std::uint32_t deliveredTo = 0;  // system interrupt signalled, awaiting its acknowledgement
    std::uint64_t deliveries = 0;
    bool fellSinceDelivery = true;
    unsigned deliveriesWithoutFall = 0;
    bool stuck = false;
    bool stuckReported = false;  // once per tie
    std::vector<std::shared_ptr<Handler>> handlers;
    std::vector<std::shared_ptr<Handler>> chainInDelivery;  // the delivering thread's
    std::atomic<bool> shared{false};  // has inputs beyond Line(irq)'s
  };

  void SetLevel(unsigned irq, unsigned input, bool high);
  void Run();
  // The controller thread's only blocking point: waits for a line ready to
  // fire (or the stop) and answers it, kIrqCount for the stop.
  unsigned WaitForReadyLine(std::unique_lock<MachineMutex>& hold);
  // Expects mutex_ held. True when the line has been found stuck now;
  // *report then tells whether to log it.
  bool CheckStuck(unsigned irq, bool* report);
  void ReportStuck(unsigned irq);
  // Delivers a ready line, or masks it as stuck (and logs it, once) with
  // mutex_ released for the log. Expects mutex_ held through hold.
  void DeliverUnlessStuck(unsigned irq, std::unique_lock<MachineMutex>& hold);
  // Expects mutex_ held. True when the raising thread takes the delivery.
  bool DeferToRaisingThread(unsigned irq);
  // Delivers irq if it is ready (kIrqCount: the first line ready); in the
  // fiber mode then every line ready, until none is.
  void DeliverHere(unsigned irq);
  // With no lock held, for a line that may be ready: the fiber mode
  // delivers it here when the caller holds no machine lock and is not at
  // interrupt time; otherwise the controller's thread is woken.
  void FireReady(unsigned irq);
  // Expects mutex_ held. Remembers a line ready during a delivery, so that
  // the controller's thread is woken when it ends; answers ready.
  bool NoteReady(bool ready);
  // Expects mutex_ held. Ends (or marks to end) the services delivered to
  // sysIntr; true when a line is then ready to fire.
  bool EndServicesOf(std::uint32_t sysIntr, EndedServices* ended);
  // With no lock held: tells the watches of the line's inputs.
  void TellWatches(unsigned irq, void (ServiceWatch::*tell)());
  void TellServiceBegan(unsigned irq);
  void TellServiceEnded(const EndedServices& ended);
  // Expect mutex_ held.
  void SetDeliveredTo(unsigned irq, std::uint32_t sysIntr);
  bool ReadyToFire(unsigned irq) const;
  // The first line ready to fire from nextScan_ on, round the ring;
  // kIrqCount for none. Looks only at the lines that are high.
  unsigned FindReadyLine() const;
  bool Tied(unsigned irq) const;
  // Expects mutex_ held: brings served_[irq] up to date.
  void UpdateServed(unsigned irq);
  SysIntr* Find(std::uint32_t sysIntr);
  const SysIntr* Find(std::uint32_t sysIntr) const;
  // Expects mutex_ held through `hold`; releases it around the handlers and the signal.
  void Deliver(unsigned irq, std::unique_lock<MachineMutex>& hold);

  mutable MachineMutex mutex_{LockRank::kController};
  // With mutex_. Apart, so that the controller's thread wakes only when a
  // line may be ready, not at every acknowledgement or end of a call.
  ClockCondition ready_;    // a line may be ready to fire, or the stop
  ClockCondition changed_;  // a delivery or a handler's call ended
  LineState lines_[kIrqCount];       // guarded by mutex_
  std::atomic<bool> served_[kIrqCount] = {};  // tied and not stuck; written under mutex_
  std::uint64_t highLines_[kIrqCount / 64] = {};  // bit per line whose level is high; guarded by mutex_
  std::uint64_t awaitingAck_[kIrqCount / 64] = {};  // bit per line whose deliveredTo is set; guarded by mutex_
  std::vector<SysIntr> sysIntrs_;    // guarded by mutex_
  HandlerId nextHandlerId_ = 1;      // guarded by mutex_
  std::uint64_t stuckLinesMasked_ = 0;  // guarded by mutex_
  bool deliveryInProgress_ = false;     // guarded by mutex_
  bool readyMeanwhile_ = false;         // guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  unsigned nextScan_ = 0;            // guarded by mutex_: fair start of the scan
  std::vector<std::unique_ptr<LineInput>> inputs_;
  std::vector<std::unique_ptr<LineInput>> sharedInputs_;  // guarded by mutex_
  std::string startError_;  // set once, in the constructor
  ServiceThread thread_;
};

}  // namespace machine
