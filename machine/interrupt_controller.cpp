/*
 * Delivers interrupts for 256 level-driven lines: SetLevel records a device's request, ReadyToFire
 * decides whether the line may fire, and Deliver runs the handlers and sends the signal. A ready
 * line reaches Deliver by one of two routes, the controller's own loop in Run or DeliverHere on
 * the thread that raised or released it, and deliveryInProgress_ keeps the two from overlapping.
 * The state lives under mutex_, which is released around each handler, signal and watch, so
 * whatever was looked up before such a gap has to be looked up again after it. Public calls
 * therefore change state under the lock, collect what follows from it (ended services, a ready
 * line), and act on that after unlocking.
 */
#include "machine/interrupt_controller.h"

#include <algorithm>
#include <string>

#include "machine/fibers.h"
#include "machine/machine_log.h"
#include "machine/realtime.h"
#include "machine/run_trace.h"

namespace machine {
namespace {

// Lines raised by a thread that delivers what it raises, waiting for its
// DeliverRaisedLines; a raise beyond the list goes to the controller's thread.
struct RaisedLine {
  InterruptController* controller;
  unsigned irq;
};
constexpr unsigned kMaxRaised = 16;
// In the fiber mode the fiber's own word: bit 0 set when it delivers what it
// raises, the rest the controller whose delivery runs on it (a delivery can
// wait inside a signal while other fibers of the machine thread run).
constexpr std::uintptr_t kDeliversBit = 1;
// The controller's address and the flag share one word. Bit 0 is free because an
// InterruptController is aligned to more than one byte.
std::uintptr_t& FiberWord() {
  return reinterpret_cast<std::uintptr_t&>(fibers::Local(fibers::Slot::kDeliversRaised));
}
thread_local bool deliversWhatItRaisesHere = false;
// The controller whose delivery runs on this thread outside its own thread
// (threads mode).
thread_local const InterruptController* deliveringHere = nullptr;
using controller_detail::accessDepth;
using controller_detail::raisedCount;
// In the fiber mode being inside a bus access is enough, because the end of the outermost
// AccessScope calls DeliverRaisedLines. Elsewhere the thread or fiber must have announced itself
// through DeliverWhatThisThreadRaises.
bool DeliversWhatItRaises() {
  if (fibers::InFiber()) return accessDepth != 0 || (FiberWord() & kDeliversBit) != 0;
  return deliversWhatItRaisesHere;
}
const InterruptController* DeliveringHere() {
  if (fibers::InFiber()) return reinterpret_cast<const InterruptController*>(FiberWord() & ~kDeliversBit);
  return deliveringHere;
}
// Keeps bit 0 as it is, so a fiber that announced itself still delivers what it raises after a
// delivery has come and gone.
void SetDeliveringHere(const InterruptController* controller) {
  if (fibers::InFiber()) {
    FiberWord() = (FiberWord() & kDeliversBit) | reinterpret_cast<std::uintptr_t>(controller);
  } else {
    deliveringHere = controller;
  }
}
// Belongs to the host thread, as raisedCount does, so all fibers of the machine thread fill and
// empty the same list.
thread_local RaisedLine raised[kMaxRaised];

}  // namespace

// The lines whose service ended under the lock, told after it.
struct EndedServices {
  static constexpr unsigned kMax = 8;
  unsigned irqs[kMax];
  unsigned count = 0;
  void Add(unsigned irq) {
    if (count < kMax) irqs[count++] = irq;
  }
};

void InterruptController::TellWatches(unsigned irq, void (ServiceWatch::*tell)()) {
  // Read without mutex_: inputs_ is filled in the constructor before the delivery thread starts
  // and does not change afterwards.
  if (ServiceWatch* watch = inputs_[irq]->Watch()) (watch->*tell)();
  if (!lines_[irq].shared.load()) return;
  // The pointers are gathered under the lock, because SharedInput may grow sharedInputs_ at the
  // same time, and called after it, because a watch may call back into the controller.
  ServiceWatch* watches[kInputsPerLine] = {};
  unsigned count = 0;
  {
    std::lock_guard<MachineMutex> hold(mutex_);
    for (const auto& input : sharedInputs_) {
      if (input->Irq() == irq && input->Watch() != nullptr && count < kInputsPerLine) watches[count++] = input->Watch();
    }
  }
  for (ServiceWatch** watch = watches; watch != watches + count; ++watch) ((*watch)->*tell)();
}

void InterruptController::TellServiceBegan(unsigned irq) { TellWatches(irq, &ServiceWatch::ServiceBegan); }

void InterruptController::TellServiceEnded(const EndedServices& ended) {
  for (unsigned i = 0; i < ended.count; ++i) TellWatches(ended.irqs[i], &ServiceWatch::ServiceEnded);
}

void InterruptController::DeliverWhatThisThreadRaises() {
  if (fibers::InFiber()) {
    FiberWord() |= kDeliversBit;
  } else {
    deliversWhatItRaisesHere = true;
  }
}

void InterruptController::DeliverRaisedLines() {
  // A delivery may raise lines again; they wait for the next call.
  const unsigned count = raisedCount;
  RaisedLine taken[kMaxRaised];
  std::copy(raised, raised + count, taken);
  // Cleared before the deliveries start. In the fiber mode a handler's own bus access may end in a
  // nested call of this method, which would otherwise deliver the same entries a second time.
  raisedCount = 0;
  for (unsigned i = 0; i < count; ++i) taken[i].controller->DeliverHere(taken[i].irq);
}

void InterruptController::FireReady(unsigned irq) {
  if (fibers::InFiber()) {
    // A delivery on this fiber takes it before it ends.
    if (DeliveringHere() == this) return;
    // A depth of 1 is the run token alone. With a machine lock on top, or inside a bus access,
    // DeliverHere would run handlers under the caller's locks, so the controller's fiber is woken
    // instead.
    if (accessDepth == 0 && lock_detail::tokenDepth == 1) {
      DeliverHere(irq);
      return;
    }
  }
  ready_.notify_one();
}

bool InterruptController::DeferToRaisingThread(unsigned irq) {
  // While this thread is already delivering, the line is not put on the list: the caller goes on
  // to NoteReady and FireReady, and the running delivery leads to it.
  if (DeliveringHere() != nullptr || !DeliversWhatItRaises()) return false;
  for (unsigned i = 0; i < raisedCount; ++i) {
    // One entry per line is enough, since DeliverHere looks at the line's state at that time and
    // not at how often it was raised.
    if (raised[i].controller == this && raised[i].irq == irq) return true;
  }
  // With 16 different lines waiting, the 17th is refused here and SetLevel passes it to FireReady.
  if (raisedCount == kMaxRaised) return false;
  raised[raisedCount++] = RaisedLine{this, irq};
  return true;
}

void InterruptController::DeliverHere(unsigned irq) {
  std::unique_lock<MachineMutex> hold(mutex_);
  // Callers that may have made several lines ready pass kIrqCount and leave the choice to the
  // scan.
  if (irq == kIrqCount) irq = FindReadyLine();
  // Checked again because the lock was free since the line was found ready: it may have fallen,
  // been masked, or been delivered by another thread.
  if (stopping_ || irq == kIrqCount || !ReadyToFire(irq)) return;
  if (deliveryInProgress_) {
    // One delivery at a time: whoever delivers takes this one after.
    readyMeanwhile_ = true;
    return;
  }
  // The fiber mode delivers on the machine thread whatever is ready, also
  // what the delivery made ready, so that the controller's fiber is not
  // woken; and at the urgency of interrupt work, so that a signal making a
  // thread ready does not leave the delivery waiting behind it.
  const bool inFiber = fibers::InFiber();
  fibers::Fiber* const self = inFiber ? fibers::Current() : nullptr;
  const int priorityBefore = self != nullptr ? fibers::Priority(*self) : fibers::kServicePriority;
  // Smaller numbers are more urgent: a platform thread at 100 is boosted to -1, a service fiber
  // already at -1 is left alone.
  const bool boost = priorityBefore > fibers::kServicePriority;
  if (boost) fibers::Boost(*self, fibers::kServicePriority);
  SetDeliveringHere(this);
  for (unsigned next = irq; next != kIrqCount;) {
    DeliverUnlessStuck(next, hold);
    // In the threads mode one line is delivered per call; the rest is left to the controller's
    // thread through `wake` below.
    if (!inFiber || stopping_) break;
    readyMeanwhile_ = false;  // the scan finds them
    nextScan_ = (next + 1) % kIrqCount;
    next = FindReadyLine();
  }
  SetDeliveringHere(nullptr);
  // Matters in the threads mode only: a line noted meanwhile, or this one still high after an
  // early acknowledgement, goes to the controller's thread. In the fiber mode the loop ends either
  // at the stop or right after a scan that cleared the flag and found nothing, so this is false.
  const bool wake = !stopping_ && (readyMeanwhile_ || (!inFiber && ReadyToFire(irq)));
  readyMeanwhile_ = false;
  hold.unlock();
  // Example: a fiber of priority 100 came in boosted to 50, so priorityBefore is 50. If Unboost
  // leaves it at 100, it is boosted to 50 again.
  if (boost) {
    fibers::Unboost(*self);
    // A boost it had before (a lock that a more urgent thread waits for) stays.
    if (fibers::Priority(*self) > priorityBefore) fibers::Boost(*self, priorityBefore);
  }
  if (wake) ready_.notify_one();
}

bool InterruptController::NoteReady(bool ready) {
  if (ready && deliveryInProgress_) readyMeanwhile_ = true;
  return ready;
}

InterruptController::InterruptController() {
  inputs_.reserve(kIrqCount);
  for (unsigned irq = 0; irq < kIrqCount; ++irq) inputs_.push_back(std::make_unique<LineInput>(*this, irq, 0));
  // Started last, because Run may deliver at once and a delivery reads inputs_.
  thread_.Start("interrupt controller", [this] { Run(); }, &startError_);
}

InterruptController::~InterruptController() { Shutdown(); }

void InterruptController::Shutdown() {
  {
    std::lock_guard<MachineMutex> hold(mutex_);
    // Set under mutex_, so that WaitForReadyLine cannot test it, miss the change and then sleep
    // through the notification.
    stopping_ = true;
  }
  ready_.notify_all();
  changed_.notify_all();
  // The controller's own thread would wait for itself here.
  if (!AtInterruptTime()) thread_.Join();
}

// Throws std::out_of_range for an irq of kIrqCount or more.
IrqLine& InterruptController::Line(unsigned irq) { return *inputs_.at(irq); }

IrqLine* InterruptController::SharedInput(unsigned irq) {
  if (irq >= kIrqCount) return nullptr;
  std::lock_guard<MachineMutex> hold(mutex_);
  LineState& line = lines_[irq];
  // inputsGiven starts at 1 for Line(irq)'s input, so shared inputs get bits 1 to 63 of inputsHigh
  // and the 64th request on a line gets null.
  if (line.inputsGiven >= kInputsPerLine) return nullptr;
  // Held by unique_ptr so that the pointer given to the device stays valid when the vector grows.
  sharedInputs_.push_back(std::make_unique<LineInput>(*this, irq, line.inputsGiven++));
  line.shared.store(true);
  return sharedInputs_.back().get();
}

// Run does not set the delivering mark, so the controller's own thread is recognized by IsCurrent
// and any other delivering thread or fiber by the mark.
bool InterruptController::AtInterruptTime() const {
  return DeliveringHere() == this || thread_.IsCurrent();
}

// The result points into sysIntrs_ and holds only while mutex_ does: MapSystemInterrupt may move
// the entries.
InterruptController::SysIntr* InterruptController::Find(std::uint32_t sysIntr) {
  for (SysIntr& entry : sysIntrs_) {
    if (entry.number == sysIntr) return &entry;
  }
  return nullptr;
}

const InterruptController::SysIntr* InterruptController::Find(std::uint32_t sysIntr) const {
  return const_cast<InterruptController*>(this)->Find(sysIntr);
}

bool InterruptController::MapSystemInterrupt(std::uint32_t sysIntr, unsigned irq) {
  if (sysIntr == kNop || sysIntr == kChain || irq >= kIrqCount) return false;
  std::lock_guard<MachineMutex> hold(mutex_);
  if (Find(sysIntr) != nullptr) return false;
  // Entries are only appended, and Deliver relies on that order when it falls back to the IRQ's
  // first one.
  sysIntrs_.push_back(SysIntr{sysIntr, irq, Signal{}});
  return true;
}

bool InterruptController::Tied(unsigned irq) const {
  return std::any_of(sysIntrs_.begin(), sysIntrs_.end(),
                     [irq](const SysIntr& entry) { return entry.irq == irq && entry.signal; });
}

// Call after each change of a tie or of `stuck`: devices read served_ through Served() without the
// lock and see nothing else of the line's state.
void InterruptController::UpdateServed(unsigned irq) {
  const LineState& line = lines_[irq];
  // A mask is a driver's moment of exclusion: the line stays served.
  served_[irq].store(!line.stuck && Tied(irq), std::memory_order_relaxed);
}

// The one place that writes deliveredTo, so that it and its bit in awaitingAck_ agree: IRQ 70 is
// bit 6 of word 1. Zero can stand for "none" because MapSystemInterrupt refuses kNop.
void InterruptController::SetDeliveredTo(unsigned irq, std::uint32_t sysIntr) {
  lines_[irq].deliveredTo = sysIntr;
  std::uint64_t& word = awaitingAck_[irq / 64];
  const std::uint64_t bit = std::uint64_t{1} << (irq % 64);
  word = sysIntr != 0 ? (word | bit) : (word & ~bit);
}

bool InterruptController::ReadyToFire(unsigned irq) const {
  const LineState& line = lines_[irq];
  return line.level && !line.masked && !line.stuck && !line.inService && !line.delivering && Tied(irq);
}

bool InterruptController::Tie(std::uint32_t sysIntr, Signal signal) {
  if (!signal) return false;
  bool ready;
  EndedServices ended;
  {
    std::lock_guard<MachineMutex> hold(mutex_);
    SysIntr* entry = Find(sysIntr);
    if (entry == nullptr || entry->signal) return false;
    LineState& line = lines_[entry->irq];
    // Has to be tested before the signal is stored below, after which the line would count as
    // tied.
    if (!Tied(entry->irq)) {
      line.masked = false;
      line.stuck = false;
      line.stuckReported = false;
      line.fellSinceDelivery = true;
      line.deliveriesWithoutFall = 0;
      // A delivery in progress settles the service itself when it ends, so its state is not
      // touched here.
      if (!line.delivering) {
        if (line.inService) ended.Add(entry->irq);
        line.inService = false;
        SetDeliveredTo(entry->irq, 0);
      }
    }
    entry->signal = std::move(signal);
    UpdateServed(entry->irq);
    ready = NoteReady(ReadyToFire(entry->irq));
  }
  TellServiceEnded(ended);
  if (ready) FireReady(kIrqCount);
  return true;
}

void InterruptController::Disable(std::uint32_t sysIntr) {
  Signal released;
  EndedServices ended;
  bool ready;
  {
    std::lock_guard<MachineMutex> hold(mutex_);
    SysIntr* entry = Find(sysIntr);
    if (entry == nullptr) return;
    // Moved out so that the signal and whatever it captured are destroyed at the end of the
    // function, not under mutex_.
    released = std::move(entry->signal);
    // A moved-from std::function may hold anything, and Tied takes a non-empty signal to mean
    // tied.
    entry->signal = Signal{};
    UpdateServed(entry->irq);
    ready = EndServicesOf(sysIntr, &ended);
  }
  TellServiceEnded(ended);
  if (ready) FireReady(kIrqCount);
}

bool InterruptController::EndServicesOf(std::uint32_t sysIntr, EndedServices* ended) {
  bool ready = false;
  // Only the lines awaiting an acknowledgement, not all of them.
  for (unsigned word = 0; word < kIrqCount / 64; ++word) {
    // Walks a copy of the word, lowest set bit first (bits 1 and 3 set give 1, then 3), so
    // SetDeliveredTo may clear bits of the original meanwhile. More than one line can match, since
    // a handler may answer with a system interrupt mapped to another IRQ.
    for (std::uint64_t bits = awaitingAck_[word]; bits != 0; bits &= bits - 1) {
      const unsigned irq = word * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
      LineState& line = lines_[irq];
      if (line.deliveredTo != sysIntr) continue;
      if (line.delivering) {
        line.acknowledgedEarly = true;  // the delivery in progress ends the service
      } else if (line.inService) {
        line.inService = false;
        SetDeliveredTo(irq, 0);
        ended->Add(irq);
        ready |= NoteReady(ReadyToFire(irq));
      }
    }
  }
  return ready;
}

void InterruptController::Acknowledge(std::uint32_t sysIntr) {
  bool ready;
  EndedServices ended;
  {
    std::lock_guard<MachineMutex> hold(mutex_);
    const SysIntr* entry = Find(sysIntr);
    if (entry == nullptr) return;
    ready = EndServicesOf(sysIntr, &ended);
    // From a handler at interrupt time, before the delivery has named its target.
    LineState& own = lines_[entry->irq];
    // While the handlers run deliveredTo is still 0, so EndServicesOf cannot find the line. The
    // flag keeps the acknowledgement until Deliver ends the service.
    if (own.delivering && own.deliveredTo == 0) own.acknowledgedEarly = true;
  }
  TellServiceEnded(ended);
  if (ready) FireReady(kIrqCount);
}

void InterruptController::Mask(std::uint32_t sysIntr, bool mask) {
  std::unique_lock<MachineMutex> hold(mutex_);
  const SysIntr* entry = Find(sysIntr);
  if (entry == nullptr) return;
  LineState& line = lines_[entry->irq];
  line.masked = mask;
  if (!mask) {
    const bool ready = NoteReady(ReadyToFire(entry->irq));
    // FireReady may lead to DeliverHere, which locks mutex_ itself.
    hold.unlock();
    if (ready) FireReady(entry->irq);
    return;
  }
  // At interrupt time the delivery waited for could be the caller's own. The wait releases mutex_,
  // so it uses `line`, which stays in place in a fixed array, and not `entry`.
  if (!AtInterruptTime()) changed_.wait(hold, [&line] { return !line.delivering; });
}

void InterruptController::SetLevel(unsigned irq, unsigned input, bool high) {
  bool ready;
  {
    std::lock_guard<MachineMutex> hold(mutex_);
    LineState& line = lines_[irq];
    const std::uint64_t inputBit = std::uint64_t{1} << input;
    // Example: inputs 0 and 2 high give binary 101. Lowering input 2 leaves 001 and the line stays
    // up; lowering input 0 as well leaves 0 and the line falls.
    line.inputsHigh = high ? (line.inputsHigh | inputBit) : (line.inputsHigh & ~inputBit);
    // Another input still holds the line up: nothing falls.
    if (!high && line.inputsHigh != 0) return;
    line.level = high;
    std::uint64_t& word = highLines_[irq / 64];
    const std::uint64_t bit = std::uint64_t{1} << (irq % 64);
    word = high ? (word | bit) : (word & ~bit);
    if (!high) {
      line.fellSinceDelivery = true;
      line.deliveriesWithoutFall = 0;
      // A fall is what frees a stuck line, and served_ must follow. stuckReported stays set, so
      // getting stuck again under the same tie is counted but not logged.
      if (line.stuck) {
        line.stuck = false;
        UpdateServed(irq);
      }
    }
    ready = high && ReadyToFire(irq);
    // Delivered on this thread once it holds no lock, if it can take it.
    if (ready && DeferToRaisingThread(irq)) ready = false;
    NoteReady(ready);
  }
  if (ready) FireReady(irq);
}

InterruptController::HandlerId InterruptController::AddHandler(unsigned irq, ServiceRoutine service) {
  // Ids start at 1, so 0 tells the caller that nothing was added.
  if (irq >= kIrqCount || !service) return 0;
  std::lock_guard<MachineMutex> hold(mutex_);
  auto handler = std::make_shared<Handler>();
  handler->id = nextHandlerId_++;
  handler->service = std::move(service);
  lines_[irq].handlers.push_back(handler);
  return handler->id;
}

void InterruptController::RemoveHandler(HandlerId id) {
  std::unique_lock<MachineMutex> hold(mutex_);
  for (LineState& line : lines_) {
    auto found = std::find_if(line.handlers.begin(), line.handlers.end(),
                              [id](const std::shared_ptr<Handler>& handler) { return handler->id == id; });
    if (found == line.handlers.end()) continue;
    std::shared_ptr<Handler> handler = *found;
    line.handlers.erase(found);
    // Erasing alone is not enough: a delivery walks its own copy of the chain and skips a handler
    // by this flag.
    handler->removed = true;
    // A routine that removes itself would wait for its own end, hence no wait at interrupt time.
    // The local shared_ptr keeps the handler alive while the lock is released.
    if (!AtInterruptTime()) changed_.wait(hold, [&handler] { return !handler->running; });
    return;
  }
}

InterruptController::LineStatus InterruptController::Status(unsigned irq) const {
  LineStatus status;
  if (irq >= kIrqCount) return status;
  std::lock_guard<MachineMutex> hold(mutex_);
  const LineState& line = lines_[irq];
  status.level = line.level;
  status.masked = line.masked;
  status.inService = line.inService;
  status.stuck = line.stuck;
  status.deliveries = line.deliveries;
  return status;
}

std::uint64_t InterruptController::StuckLinesMasked() const {
  std::lock_guard<MachineMutex> hold(mutex_);
  return stuckLinesMasked_;
}

unsigned InterruptController::WaitForReadyLine(std::unique_lock<MachineMutex>& hold) {
  unsigned ready = kIrqCount;
  ready_.wait(hold, [this, &ready] {
    if (stopping_) return true;
    if (deliveryInProgress_) {
      // On a raising thread. Whatever woke us may have been meant for us, so
      // that thread wakes us again when it ends.
      readyMeanwhile_ = true;
      return false;
    }
    readyMeanwhile_ = false;  // the scan below finds them
    ready = FindReadyLine();
    return ready != kIrqCount;
  });
  // The stop wins over a ready line. Otherwise the line is still ready on return, because mutex_
  // has been held since the scan.
  return stopping_ ? kIrqCount : ready;
}

unsigned InterruptController::FindReadyLine() const {
  // From nextScan_ to the top, then from 0, so that no line starves.
  const unsigned spans[2][2] = {{nextScan_, kIrqCount}, {0, nextScan_}};
  for (const auto& span : spans) {
    for (unsigned word = span[0] / 64; word * 64 < span[1]; ++word) {
      std::uint64_t bits = highLines_[word];
      if (word == span[0] / 64) bits &= ~std::uint64_t{0} << (span[0] % 64);
      for (; bits != 0; bits &= bits - 1) {
        const unsigned irq = word * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
        if (irq >= span[1]) break;
        if (ReadyToFire(irq)) return irq;
      }
    }
  }
  return kIrqCount;
}

bool InterruptController::CheckStuck(unsigned irq, bool* report) {
  LineState& line = lines_[irq];
  // The first delivery after a fall or a fresh tie only resets the count. With the line staying
  // high, 999 more pass, and the next attempt brings the count to 1000 and marks the line stuck
  // instead of delivering it.
  if (line.fellSinceDelivery) {
    line.fellSinceDelivery = false;
    line.deliveriesWithoutFall = 0;
    return false;
  }
  if (++line.deliveriesWithoutFall < kStuckDeliveries) return false;
  line.stuck = true;
  UpdateServed(irq);
  ++stuckLinesMasked_;
  *report = !line.stuckReported;
  line.stuckReported = true;
  return true;
}

void InterruptController::ReportStuck(unsigned irq) {
  LogLine("IRQ " + std::to_string(irq) + " stayed high through " + std::to_string(kStuckDeliveries) +
          " deliveries with nothing served: masked until it falls (a device on this line that no driver serves?)");
}

void InterruptController::Run() {
  if (!FibersOn()) realtime::EnterInterruptWork();
  std::unique_lock<MachineMutex> hold(mutex_);
  for (;;) {
    const unsigned ready = WaitForReadyLine(hold);
    if (ready == kIrqCount) return;
    // The line just chosen comes last in the next scan, so one that keeps firing cannot hold back
    // the others; after 255 the scan starts at 0.
    nextScan_ = (ready + 1) % kIrqCount;
    DeliverUnlessStuck(ready, hold);
  }
}

// Returns with mutex_ held on each path, as both callers go on to read guarded state.
void InterruptController::DeliverUnlessStuck(unsigned irq, std::unique_lock<MachineMutex>& hold) {
  bool report = false;
  if (!CheckStuck(irq, &report)) {
    Deliver(irq, hold);
  } else if (report) {
    hold.unlock();
    ReportStuck(irq);
    hold.lock();
  }
}

void InterruptController::Deliver(unsigned irq, std::unique_lock<MachineMutex>& hold) {
  LineState& line = lines_[irq];
  // Set before the first unlock, so that another thread finding a ready line during the gaps notes
  // it and does not start a second delivery.
  deliveryInProgress_ = true;
  line.inService = true;
  line.delivering = true;
  line.acknowledgedEarly = false;
  SetDeliveredTo(irq, 0);
  ++line.deliveries;

  hold.unlock();
  run_trace::RecordInterrupt(irq);
  TellServiceBegan(irq);
  hold.lock();

  // Stays kChain when no handler is installed, which leads to the IRQ's first mapped system
  // interrupt just as a chain that passes does.
  std::uint32_t answer = kChain;
  // The chain may change while a handler runs; the copy keeps its capacity.
  std::vector<std::shared_ptr<Handler>>& chain = line.chainInDelivery;
  chain = line.handlers;
  for (const std::shared_ptr<Handler>& handler : chain) {
    if (handler->removed) continue;
    handler->running = true;
    hold.unlock();
    answer = handler->service();
    hold.lock();
    handler->running = false;
    // Wakes a RemoveHandler waiting for this routine, without making it wait for the rest of the
    // delivery.
    changed_.notify_all();
    if (answer != kChain) break;
  }
  if (answer == kChain) {
    auto own = std::find_if(sysIntrs_.begin(), sysIntrs_.end(),
                            [irq](const SysIntr& entry) { return entry.irq == irq; });
    answer = own == sysIntrs_.end() ? kNop : own->number;
  }

  Signal signal;
  if (answer != kNop) {
    const SysIntr* target = Find(answer);
    // Copied, because the signal goes out with mutex_ released and Disable may empty the entry
    // meanwhile.
    if (target != nullptr) signal = target->signal;
  }
  if (signal) {
    // Recorded before the signal goes out: the thread it wakes may acknowledge before signal()
    // returns, and EndServicesOf finds the line by this value.
    SetDeliveredTo(irq, answer);
    hold.unlock();
    signal();
    hold.lock();
  }
  line.delivering = false;
  // Looked up afresh, since entries may have moved or been untied while the signal was out.
  const SysIntr* target = signal ? Find(answer) : nullptr;
  const bool stillTied = target != nullptr && target->signal;
  EndedServices ended;
  // A kNop answer or an unknown target leaves `signal` empty and so ends the service here.
  // Otherwise the line stays in service for a later Acknowledge or Disable.
  if (!stillTied || line.acknowledgedEarly) {
    line.inService = false;
    SetDeliveredTo(irq, 0);
    ended.Add(irq);
  }
  line.acknowledgedEarly = false;
  chain.clear();
  if (ended.count != 0) {
    hold.unlock();
    TellServiceEnded(ended);
    hold.lock();
  }
  // Cleared only after the watches have been told, because mutex_ was free during that call and
  // another delivery could have begun.
  deliveryInProgress_ = false;
  // Wakes a Mask waiting for `delivering` to clear.
  changed_.notify_all();
}

}  // namespace machine
