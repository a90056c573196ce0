#include "machine/uart16550/uart16550_model.h"

#include <algorithm>
#include <limits>

namespace machine::uart16550 {

namespace {

constexpr std::size_t kPeekDepth = kFifoDepth + 2;

// A handler run inside an IrqLine's SetLevel (called with a model's
// publishing lock held) that accesses a chip must not have that access tell
// another model: the far end's own publishing would be taken inside ours,
// and two such ends doing it at once would wait on each other. So a Flush on
// a thread inside SetLevel is deferred, and made once the outermost SetLevel
// on the thread has returned and the lock is released. Per host thread: a
// fiber never switches inside SetLevel, as it holds a machine lock there.
thread_local int setLevelDepth = 0;
thread_local std::vector<Uart16550Model*> flushesAfterSetLevel;

std::uint8_t LoopbackInputs(std::uint8_t mcr) {
  std::uint8_t levels = 0;
  if (mcr & Mcr::kRts) levels |= Msr::kCts;
  if (mcr & Mcr::kDtr) levels |= Msr::kDsr;
  if (mcr & Mcr::kOut1) levels |= Msr::kRi;
  if (mcr & Mcr::kOut2) levels |= Msr::kDcd;
  return levels;
}

}  // namespace

Uart16550Model::Uart16550Model(const Options& options)
    : stride_(options.regStride == 0 ? 1 : options.regStride),
      paced_(options.timeMode == TimeMode::kPaced),
      outWire_(std::make_shared<Wire>(Wire::Clocking::kProducer)),
      idleSource_(std::make_shared<Wire>(Wire::Clocking::kProducer)),
      // Started here, where a failure can still be told to whoever builds
      // the model, rather than inside a register access.
      scheduler_(std::make_unique<Scheduler>()),
      lineClock_(LineClock::Create()),
      irq_(options.irq),
      source_(idleSource_) {
  AddHoldSlots(LineTime(), &slots_);  // a fresh clock has room for them
  serviceWatch_ = LineTime().ServiceWatchFor(slots_.service);
  if (irq_ != nullptr && paced_) irq_->SetServiceWatch(serviceWatch_);
  scheduler_->SetLineClock(lineClock_.load());
  const TimePoint now = LineNow();
  {
    auto w = outWire_->Lock();
    w->SetTiming(paced_, Format(), now);
    // Unpaced, the transmitter empties only when the far end takes; only
    // the takes that may raise THRE (one character left, in the shift
    // register) concern us: registers read look at the queue themselves.
    w->SetProducerWantsTakes(!paced_, false, 1);
  }
  {
    // Nothing drives the idle line; it keeps our time mode so that the
    // character timeout of injected characters runs on our clock.
    auto idle = idleSource_->Lock();
    idle->SetTiming(paced_, Format(), now);
    idle->SetConsumerPresent(true);
  }
  outWire_->Producer().Attach(this);
  idleSource_->Consumer().Attach(this);
  core_.rx.SetFifoMode(false, 1);
  core_.inputsOrigin = idleSource_.get();
}

Uart16550Model::~Uart16550Model() {
  outWire_->Producer().Detach();
  outWire_->Lock()->SetObserver(LineObserver::Direction::kTx, nullptr);  // a far end may still advance it
  std::shared_ptr<Wire> source;
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    source = source_;
  }
  source->Consumer().Detach();
  {
    auto s = source->Lock();
    s->SetConsumerPresent(false);
    s->SetObserver(LineObserver::Direction::kRx, nullptr);
  }
  scheduler_->Cancel(this);
  RemoveHoldSlots(LineTime(), slots_);
}

bool Uart16550Model::AddHoldSlots(LineClock& clock, HoldSlots* slots) {
  HoldSlots added{clock.AddSlot(nullptr, true), clock.AddSlot(nullptr, true), clock.AddSlot(nullptr, true),
                  clock.AddSlot(nullptr)};
  if (added.irq < 0 || added.thre < 0 || added.service < 0 || added.kick < 0) {
    RemoveHoldSlots(clock, added);
    return false;
  }
  *slots = added;
  return true;
}

void Uart16550Model::RemoveHoldSlots(LineClock& clock, const HoldSlots& slots) {
  for (int slot : {slots.irq, slots.thre, slots.service, slots.kick}) clock.RemoveSlot(slot);
}

void Uart16550Model::ShareLineClock(Uart16550Model& other) {
  LineClock* shared = &other.LineTime();
  std::lock_guard<MachineMutex> lock(mutex_);
  LineClock* own = lineClock_.load();
  if (shared == own) return;
  HoldSlots slots;
  if (!AddHoldSlots(*shared, &slots)) return;
  RemoveHoldSlots(*own, slots_);
  slots_ = slots;
  Unquiet();  // its quiet times are on the old clock
  settleDue_ = true;  // its holds are gone
  holdingForKick_.store(false, std::memory_order_relaxed);
  holdingForIrq_ = false;
  holdingForThre_ = false;
  serviceWatch_ = shared->ServiceWatchFor(slots_.service);
  serviceBudget_ = Duration(-1);
  if (irq_ != nullptr && paced_) irq_->SetServiceWatch(serviceWatch_);
  lineClock_.store(shared, std::memory_order_release);
  scheduler_->SetLineClock(shared);
}

void Uart16550Model::SetIrqLine(IrqLine* irq) {
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    if (irq_ != nullptr && irq_ != irq) irq_->SetServiceWatch(nullptr);
    irq_ = irq;
    if (irq_ != nullptr && paced_) irq_->SetServiceWatch(serviceWatch_);
    settleDue_ = true;
  }
  { std::lock_guard<MachineRecursiveMutex> wait(publishMutex_); }
  Flush();
}

std::uint8_t Uart16550Model::Read(std::uint64_t offset) {
  if (offset % stride_ != 0 || offset / stride_ >= Reg::kCount || !Ready()) return 0xFF;
  const unsigned reg = static_cast<unsigned>(offset / stride_);
  std::uint8_t value;
  bool publish;
  Kicks kicks;
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    const TimePoint now = LineNow();
    bool changed = Advance(now);
    value = ReadRegister(reg, now, changed);
    if (reg == Reg::kRbrThr && Advance(now)) changed = true;  // room for the next character
    // A read that found nothing new and changed nothing (a status register
    // polled) leaves all that Settle looks at as the last Settle left it.
    if (changed || SettleDue()) Settle(now);
    publish = PublishDue() && !TakeFirstKicksLocked(kicks);
  }
  if (publish) Flush();
  if (kicks.flushing) FlushFrom(kicks);
  return value;
}

void Uart16550Model::Write(std::uint64_t offset, std::uint8_t value) {
  if (offset % stride_ != 0 || offset / stride_ >= Reg::kCount || !Ready()) return;
  const unsigned reg = static_cast<unsigned>(offset / stride_);
  bool publish;
  Kicks kicks;
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    const TimePoint now = LineNow();
    Advance(now);
    // A THR write brings only the transmitter up to date (WriteThr), unless
    // the character loops back to our own receiver.
    const bool thr = reg == Reg::kRbrThr && !(core_.lcr & Lcr::kDlab);
    WriteRegister(reg, value, now);
    if (!thr || (core_.mcr & Mcr::kLoopback)) Advance(now);
    Settle(now);
    publish = PublishDue() && !TakeFirstKicksLocked(kicks);
  }
  if (publish) Flush();
  if (kicks.flushing) FlushFrom(kicks);
}

void Uart16550Model::ConnectLineIn(std::shared_ptr<Wire> source) {
  if (!source) source = idleSource_;
  std::shared_ptr<Wire> old;
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    if (source == source_) return;
    old = source_;
    source_ = source;
    Unquiet();
    old->Lock()->SetObserver(LineObserver::Direction::kRx, nullptr);
    auto s = source->Lock();
    s->SetConsumerPresent(true);
    toldWantsPushes_ = true;
    if (s->ConsumerClocked()) s->SetTiming(paced_, Format(), LineNow());
    s->SetObserver(LineObserver::Direction::kRx, observer_);
  }
  old->Consumer().Detach();
  old->Lock()->SetConsumerPresent(false);
  source->Consumer().Attach(this);
  LineChanged();
}

void Uart16550Model::LineChanged() {
  if (OutsideTheMachine()) return OnTheMachine([&] { LineChanged(); });
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    const TimePoint now = LineNow();
    Advance(now);
    // The far end may have queued what we will receive: predictions change.
    Settle(now, true);
  }
  Flush();
}

void Uart16550Model::OnTimer() {
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    scheduledWake_.reset();
    const TimePoint now = LineNow();
    Advance(now);
    Settle(now, true);
  }
  Flush();
}

bool Uart16550Model::Look(TimePoint now) {
  const bool loop = (core_.mcr & Mcr::kLoopback) != 0;
  const bool sameWire = source_ == outWire_;  // a loopback plug
  bool shrank = false;
  std::size_t queued;
  // Each wire's change count and quiet time, read under the last lock taken
  // on it, so that no change made after the look is taken for seen.
  TimePoint outUntil, sourceUntil;
  std::uint32_t outSeen, sourceSeen;
  if (!loop && !sameWire && quiet_.outValid && now < quiet_.outUntil && outWire_->Changes() == quiet_.out) {
    // Only the line in moved: the line out stands as the last look found
    // it (its queue is the one that look or a THR write since counted).
    outUntil = quiet_.outUntil;
    queued = core_.txQueued;
    outSeen = quiet_.out;
  } else {
    auto w = outWire_->Lock();
    if (loop) {
      bool ownShrank;
      ReceiveFrom(*w, Route::kInternal, now, ownShrank);
      outUntil = w->QuietUntil(Route::kInternal, core_.rx.Room() > 0);
    } else {
      w->Advance(now);
      outUntil = w->QuietUntil();
    }
    queued = w->QueueSize();
    outSeen = w->Changes();
  }
  {
    auto s = source_->Lock();
    if (loop) {
      // The receiver is cut off from the line; what arrives there is lost.
      scratch_.clear();
      std::uint64_t lost;
      shrank = s->Take(Route::kLine, now, std::numeric_limits<std::size_t>::max(), scratch_, lost);
      core_.UpdateModemInputs({LoopbackInputs(core_.mcr), core_.inputChanges}, this);
      sourceUntil = s->QuietUntil(Route::kLine, true);
    } else {
      ReceiveFrom(*s, Route::kLine, now, shrank);
      core_.UpdateModemInputs(s->InputsRef(), source_.get());
      sourceUntil = s->QuietUntil(Route::kLine, core_.rx.Room() > 0);
    }
    sourceSeen = s->Changes();
  }
  if (loop) {
    // Our own receiver may have taken from our transmitter.
    auto w = outWire_->Lock();
    queued = w->QueueSize();
    outUntil = w->QuietUntil(Route::kInternal, core_.rx.Room() > 0);
    outSeen = w->Changes();
  }
  UpdateThre(queued);
  if (shrank) kickSourceProducer_ = true;
  if (sameWire) {
    // A plug in loopback mode takes from its wire on both routes: left to
    // the full look every time (it is a self test's setting).
    if (loop) {
      Unquiet();
      return true;
    }
    // The later look covers both.
    outSeen = sourceSeen;
    outUntil = sourceUntil;
  }
  TimePoint until = std::min(outUntil, sourceUntil);
  TimePoint timeout;
  if (rxTimed_ && core_.divisor != 0 && core_.rx.TimeoutDue(charTime_, timeout)) until = std::min(until, timeout);
  quiet_ = {true, true, core_.rx.Room() > 0, until, outUntil, outSeen, sourceSeen};
  return true;
}

void Uart16550Model::ReceiveFrom(WireState& source, Route route, TimePoint now, bool& shrank) {
  scratch_.clear();
  std::uint64_t lost = 0;
  shrank = source.Take(route, now, core_.rx.Room(), scratch_, lost);
  if (!scratch_.empty() || lost) scheduleDirty_ = true;
  rxTimed_ = source.Paced();
  if (core_.divisor == 0) return;  // the receiver's clock is stopped: nothing is sampled
  const bool faulty = faults_ && route == Route::kLine;
  for (const LineItem& item : scratch_) {
    if (rxTimed_) core_.rx.CheckTimeout(item.at, charTime_);
    if (faulty) {
      StoreThroughFaults(item);
    } else {
      Store(DecodeItem(item), item.at);
    }
  }
  if (lost) {
    counters_.overruns += lost;
    core_.rx.SetOverrun();
    if (observer_ != nullptr) observer_->Overrun(lost, now);
  }
  if (rxTimed_) {
    core_.rx.CheckTimeout(now, charTime_);
  } else if (!source.HasPending(route)) {
    core_.rx.TimeoutNow();
  }
}

void Uart16550Model::Store(const ReceivedChar& c, TimePoint at) {
  if (c.errors & Lsr::kBreak) ++counters_.breaksReceived;
  const bool overrun = core_.rx.Deliver(c, at) == Receiver::Outcome::kOverrun;
  if (observer_ != nullptr) {
    // Without the FIFO the new character takes RBR and the one it destroys
    // is the one lost; with the FIFO the new one is lost.
    if (!overrun || !core_.rx.FifoMode()) observer_->Received(c, at);
    if (overrun) observer_->Overrun(1, at);
  }
  if (overrun) {
    ++counters_.overruns;
    return;
  }
  ++counters_.received;
  if (c.errors & Lsr::kFramingError) ++counters_.framingErrors;
  if (c.errors & Lsr::kParityError) ++counters_.parityErrors;
}

void Uart16550Model::UpdateThre(std::size_t queueSize) {
  if (core_.UpdateThre(queueSize)) txLoadSinceThre_ = true;
}

void Uart16550Model::StoreThroughFaults(const LineItem& item) {
  if (item.kind != LineItem::Kind::kChar) return Store(DecodeItem(item), item.at);
  const LineFormat format = Format();
  const CrossedChar crossed = faults_->Cross(item.native ? format : item.format, item.value, format);
  if (crossed.glitch) {
    ++counters_.glitches;
    // A pulse too short for the levels to show: only the delta bit stays.
    core_.msr |= crossed.glitch;
    if (observer_ != nullptr) {
      const std::uint8_t levels = core_.msr & Msr::kInputs;
      observer_->InputsChanged(static_cast<std::uint8_t>(levels ^ (crossed.glitch << 4)), item.at);
      observer_->InputsChanged(levels, item.at);
    }
  }
  switch (crossed.fate) {
    case CrossedChar::Fate::kReceived:
      if (crossed.unseen) ++counters_.unseen;
      Store(crossed.received, item.at);
      break;
    case CrossedChar::Fate::kOverrun:
      core_.rx.SetOverrun();
      ++counters_.overruns;
      if (observer_ != nullptr) observer_->Overrun(1, item.at);
      break;
    case CrossedChar::Fate::kDropped:
    case CrossedChar::Fate::kNoStart:
      ++counters_.dropped;
      break;
  }
}

std::uint8_t Uart16550Model::ReadRegister(unsigned reg, TimePoint now, bool& changed) {
  const bool dlab = core_.Dlab();
  switch (reg) {
    case Reg::kRbrThr: {
      if (dlab) return static_cast<std::uint8_t>(core_.divisor & 0xFF);
      std::uint8_t value;
      if (core_.ReadRbr(now, &value)) {
        changed = true;
        // Room for the next character, if the line has one (else what the
        // look after this one would do: an unpaced line with nothing more
        // to deliver times out at once).
        if (!Quiet(now) || !quiet_.withRoom) {
          UnquietIn();
        } else if (!rxTimed_ && core_.divisor != 0) {
          core_.rx.TimeoutNow();
        }
      }
      return value;
    }
    case Reg::kIer:
      return dlab ? static_cast<std::uint8_t>(core_.divisor >> 8) : core_.ier;
    case Reg::kIirFcr: {
      const std::uint8_t iir = core_.ReadIir();
      const std::uint8_t id = iir & Iir::kIdMask;
      if (id == Iir::kThrEmpty) changed = true;  // cleared by the read
      // The handler's round is over: whatever it had to send is in THR.
      if (id == Iir::kNoInterrupt && holdingForThre_) {
        ReleaseTransmitterHold();
        changed = true;
      }
      return iir;
    }
    case Reg::kLcr:
      return core_.lcr;
    case Reg::kMcr:
      return core_.mcr;
    case Reg::kLsr:
      if (core_.rx.LineErrors() != 0) changed = true;  // cleared by the read
      return core_.ReadLsr();
    case Reg::kMsr:
      if (core_.msr & Msr::kDeltas) changed = true;  // cleared by the read
      return core_.ReadMsr();
    default:
      return core_.scr;
  }
}

void Uart16550Model::WriteRegister(unsigned reg, std::uint8_t value, TimePoint now) {
  const bool dlab = (core_.lcr & Lcr::kDlab) != 0;
  switch (reg) {
    case Reg::kRbrThr:
      if (dlab) {
        core_.divisor = static_cast<std::uint16_t>((core_.divisor & 0xFF00) | value);
        LineSettingsChanged(now);
      } else {
        WriteThr(value, now);
      }
      break;
    case Reg::kIer:
      if (dlab) {
        core_.divisor = static_cast<std::uint16_t>((core_.divisor & 0x00FF) | (value << 8));
        LineSettingsChanged(now);
      } else {
        core_.WriteIer(value);
      }
      break;
    case Reg::kIirFcr:
      WriteFcr(value, now);
      break;
    case Reg::kLcr: {
      const std::uint8_t old = core_.lcr;
      core_.lcr = value;
      if ((old ^ value) & (Lcr::kFramingMask | Lcr::kBreak)) LineSettingsChanged(now);
      break;
    }
    case Reg::kMcr:
      WriteMcr(value, now);
      break;
    case Reg::kScr:
      core_.scr = value;
      break;
    default:
      break;  // LSR and MSR: factory test only
  }
}

void Uart16550Model::WriteThr(std::uint8_t value, TimePoint now) {
  ReleaseTransmitterHold();
  core_.threPending = false;
  core_.threLevel = false;  // in THR until the shift register takes it
  auto w = outWire_->Lock();
  const std::size_t capacity = (core_.rx.FifoMode() ? kFifoDepth : 1) + 1;
  const std::size_t before = w->QueueSize();
  // Up to date before the push (Write advanced first), so the push is all
  // that changed: Advance stays quiet unless our own receiver takes from
  // this wire.
  const bool current = quiet_.valid && w->Changes() == quiet_.out && !(core_.mcr & Mcr::kLoopback) &&
                       source_ != outWire_;
  bool replaced = false;
  if (!w->Push(value, false, capacity, now) && !core_.rx.FifoMode()) {
    w->ReplaceLast(value);  // a holding register is simply overwritten
    replaced = true;
  }
  UpdateThre(w->QueueSize());
  if (current) {
    quiet_.out = w->Changes();
    quiet_.outUntil = w->QuietUntil();
    quiet_.until = std::min(quiet_.until, quiet_.outUntil);
  } else {
    Unquiet();
  }
  // Unpaced, a consumer that left characters on the line takes this one
  // with them at its next look; it needs a call only when the line was
  // empty. (Telling it once per burst of THR writes instead let an unpaced
  // XON/XOFF peer overflow the ring more often in the threads mode.)
  // Paced, a character may move the far end's predicted next event unless
  // that falls before the characters it has already seen
  // (ConsumerWantsPushes), and the line waits for the far end to have been
  // told before its FIFO could overflow unseen (a host may stop this thread
  // before its Flush): half a character short of filling the room the far
  // end last had.
  bool kick = false;
  if (paced_) {
    kick = before == 0 || replaced || w->ConsumerWantsPushes();
    if (kick) kickLineConsumer_ = true;
  } else if (before == 0) {
    kickLineConsumer_ = true;
  }
  if (kick && !holdingForKick_.load(std::memory_order_relaxed) && charTime_ != Duration(0)) {
    const auto room = static_cast<Duration::rep>(outWire_->ConsumerRoom());
    LineTime().HoldAtMost(slots_.kick, now + std::max(charTime_ * room - charTime_ / 2, charTime_ / 2));
    holdingForKick_.store(true, std::memory_order_relaxed);
  }
}

void Uart16550Model::WriteFcr(std::uint8_t value, TimePoint now) {
  Unquiet();
  const bool enable = (value & Fcr::kEnable) != 0;
  const unsigned trigger = Fcr::kTriggerLevels[(value & Fcr::kTriggerMask) >> Fcr::kTriggerShift];
  if (enable != core_.rx.FifoMode()) {
    core_.rx.SetFifoMode(enable, trigger);
    outWire_->Lock()->ClearAllButHead(now);
  }
  if (!enable) {
    core_.fcr = 0;  // the other bits are written only together with bit 0
  } else {
    core_.rx.SetTrigger(trigger);
    if (value & Fcr::kRxReset) core_.rx.Clear();
    if (value & Fcr::kTxReset) outWire_->Lock()->ClearAllButHead(now);
    core_.fcr = value & (Fcr::kEnable | Fcr::kDmaMode | Fcr::kTriggerMask);
  }
  kickLineConsumer_ = true;
}

void Uart16550Model::LineSettingsChanged(TimePoint now) {
  Unquiet();
  const LineFormat format = Format();
  charTime_ = format.CharacterTime();
  // A wake due and not yet taken lets the line run on a quarter character.
  scheduler_->SetHoldSlack(charTime_ / 4);
  {
    auto w = outWire_->Lock();
    w->SetTiming(paced_, format, now);
    w->SetBreak((core_.lcr & Lcr::kBreak) != 0, now);
  }
  {
    auto s = source_->Lock();
    if (s->ConsumerClocked()) s->SetTiming(paced_, format, now);
  }
  kickLineConsumer_ = true;
}

void Uart16550Model::WriteMcr(std::uint8_t value, TimePoint now) {
  Unquiet();
  value &= Mcr::kMask;
  const std::uint8_t old = core_.mcr;
  core_.mcr = value;
  const bool loop = (value & Mcr::kLoopback) != 0;
  auto w = outWire_->Lock();
  if ((old ^ value) & Mcr::kLoopback) w->SetRoute(loop ? Route::kInternal : Route::kLine, now);
  // In loopback the line outputs rest inactive.
  w->SetOutputs(loop ? 0 : value);
  kickLineConsumer_ = true;
}

ReceivedChar Uart16550Model::DecodeItem(const LineItem& item) const {
  switch (item.kind) {
    case LineItem::Kind::kBreak:
      return {0, Lsr::kBreak};
    case LineItem::Kind::kShortBreak:
      return {0, Lsr::kFramingError};
    default:
      break;
  }
  const LineFormat format = Format();
  if (item.native) return {static_cast<std::uint8_t>(item.value & format.DataMask()), 0};
  return DecodeOnLine(item.format, item.value, format);
}

void Uart16550Model::Reschedule(TimePoint now, bool receive) {
  std::optional<TimePoint> wake;
  auto consider = [&](TimePoint t) {
    if (!wake || t < *wake) wake = t;
  };
  const bool loop = (core_.mcr & Mcr::kLoopback) != 0;
  // Nothing received can move a wake unless the receive interrupts are on.
  bool wantsPushes = false;
  // Unpaced, our line gives no completion times (it runs on our mode).
  if (paced_ && (core_.ier & Ier::kThrEmpty) && core_.txQueued >= 2) {
    auto w = outWire_->Lock();
    // THRE rises when the last character in the FIFO moves to the shift register.
    if (w->QueueSize() >= 2) {
      if (auto t = w->CompletionTime(w->QueueSize() - 2)) consider(*t);
    } else if (paced_) {
      // The far end took from the line since our look (it takes under the
      // wire's lock alone): THRE has risen unseen, and only a wake sees it;
      // no access may ever come to see it otherwise. Unpaced, that take has
      // told us already (SetProducerWantsTakes).
      consider(now);
    }
  }
  if (!receive) {
    if (rxWake_) consider(*rxWake_);
  } else if (rxTimed_ && core_.divisor != 0 && (core_.ier & (Ier::kRxData | Ier::kLineStatus))) {
    scratch_.clear();
    // Held to the end: a push after the look must see the answer to it.
    auto s = (loop ? outWire_ : source_)->Lock();
    s->Peek(loop ? Route::kInternal : Route::kLine, kPeekDepth, scratch_);
    std::optional<TimePoint> rxWake;
    auto considerRx = [&](TimePoint t) {
      consider(t);
      if (!rxWake || t < *rxWake) rxWake = t;
    };
    // A faulty line decides what a character becomes only as it lands.
    if (faults_ && !loop && !scratch_.empty()) considerRx(scratch_.front().at);
    // Play the coming arrivals on a copy to find the first that changes
    // the receive interrupt.
    Receiver sim = core_.rx;
    const std::uint8_t before = sim.InterruptId(core_.ier);
    bool found = false;
    for (const LineItem& item : scratch_) {
      TimePoint due;
      if (sim.TimeoutDue(charTime_, due) && due <= item.at) {
        sim.CheckTimeout(due, charTime_);
        if (sim.InterruptId(core_.ier) != before) {
          considerRx(due);
          found = true;
          break;
        }
      }
      sim.Deliver(DecodeItem(item), item.at);
      if (sim.InterruptId(core_.ier) != before) {
        considerRx(item.at);
        found = true;
        break;
      }
    }
    if (!found) {
      TimePoint due;
      if (sim.TimeoutDue(charTime_, due)) considerRx(due);
      if (scratch_.size() == kPeekDepth) considerRx(scratch_.back().at);
    }
    // A character queued behind those seen arrives after them: it cannot
    // move a wake that falls at or before the last of them.
    if (!loop) {
      wantsPushes = !(rxWake && !scratch_.empty() && *rxWake <= scratch_.back().at);
      if (wantsPushes != toldWantsPushes_) s->SetConsumerWantsPushes(wantsPushes);
      toldWantsPushes_ = wantsPushes;
    }
    rxWake_ = rxWake;
  } else {
    rxWake_.reset();
    if (!loop && toldWantsPushes_) {
      source_->Lock()->SetConsumerWantsPushes(false);
      toldWantsPushes_ = false;
    }
  }
  if (wake) {
    // A wake due now would find nothing new; keep the timer from spinning.
    if (*wake <= now) *wake = now + std::chrono::microseconds(10);
    if (!scheduledWake_ || *scheduledWake_ != *wake) {
      scheduler_->Schedule(this, *wake);
      scheduledWake_ = wake;
    }
  } else if (scheduledWake_) {
    scheduler_->Unschedule(this);
    scheduledWake_.reset();
  }
}

Uart16550Model::ScheduleInputs Uart16550Model::CurrentScheduleInputs() const {
  return {core_.ier,        core_.fcr,      core_.lcr,      core_.mcr, core_.rx.LineErrors(), core_.divisor, core_.rx.Level(), core_.txQueued,
          core_.rx.TimeoutPending()};
}

void Uart16550Model::Settle(TimePoint now, bool force) {
  source_->SetConsumerRoom(core_.rx.Room());
  const bool desired = (core_.mcr & Mcr::kOut2) && core_.InterruptId() != Iir::kNoInterrupt;
  if (irqDesired_ && !desired) ++irqFalls_;
  irqDesired_ = desired;
  // Before the reschedule: until the interrupt's hold is in place, the hold
  // of the timer's pending wake keeps the line from running past it, even
  // when the host stops this thread right here.
  const bool served = paced_ && Served();
  const bool letGo = paced_ && HoldForInterrupt(desired, served, now);
  if (observer_ != nullptr) TellObserver(now);
  const ScheduleInputs inputs = CurrentScheduleInputs();
  if (force || scheduleDirty_ || !scheduledFor_ || !(*scheduledFor_ == inputs)) {
    // A change of the transmitter's alone (a THR write) keeps the receive
    // side's prediction. Unpaced, receiving from an unpaced line, with no
    // wake and no push asked for, there is nothing to predict.
    const bool wakeless = !paced_ && !rxTimed_ && !rxWake_ && !scheduledWake_ && !toldWantsPushes_;
    if (!wakeless) {
      Reschedule(now, force || scheduleDirty_ || !scheduledFor_ || !scheduledFor_->SameForReceive(inputs));
    }
    scheduledFor_ = inputs;
    scheduleDirty_ = false;
  }
  // After the reschedule, for the same reason the other way round: the
  // interrupt's hold goes once the wake its fall brought nearer holds the
  // line, not before, when the line could run from here on to a later wake,
  // past the receiver's room.
  if (letGo) {
    LineTime().Release(slots_.irq);
    holdingForIrq_ = false;
  }
  settledServed_ = served;
  settleDue_ = false;
}

void Uart16550Model::SetObserver(LineObserver* observer) {
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    const TimePoint now = LineNow();
    Advance(now);
    Settle(now);
    observer_ = observer;
    outWire_->Lock()->SetObserver(LineObserver::Direction::kTx, observer);
    source_->Lock()->SetObserver(LineObserver::Direction::kRx, observer);
    told_.format = Format();
    told_.outputs = (core_.mcr & Mcr::kLoopback) ? 0 : static_cast<std::uint8_t>(core_.mcr & Mcr::kOutputs);
    told_.inputs = static_cast<std::uint8_t>(core_.msr & Msr::kInputs);
    told_.irq = irqDesired_;
    told_.txBreak = (core_.lcr & Lcr::kBreak) != 0;
    if (observer_ != nullptr) observer_->Attached(told_, now);
  }
  Flush();
}

void Uart16550Model::TellObserver(TimePoint now) {
  // Settings count once the divisor latch is closed again, so that the two
  // halves of a divisor written one after the other tell one change.
  const LineFormat format = Format();
  if (!(core_.lcr & Lcr::kDlab) && format != told_.format) {
    told_.format = format;
    observer_->SettingsChanged(format, now);
  }
  const std::uint8_t outputs = (core_.mcr & Mcr::kLoopback) ? 0 : static_cast<std::uint8_t>(core_.mcr & Mcr::kOutputs);
  if (outputs != told_.outputs) {
    told_.outputs = outputs;
    observer_->OutputsChanged(outputs, now);
  }
  const std::uint8_t inputs = static_cast<std::uint8_t>(core_.msr & Msr::kInputs);
  if (inputs != told_.inputs) {
    told_.inputs = inputs;
    observer_->InputsChanged(inputs, now);
  }
  if (irqDesired_ != told_.irq) {
    told_.irq = irqDesired_;
    observer_->InterruptChanged(irqDesired_, now);
  }
}

bool Uart16550Model::HoldForInterrupt(bool desired, bool served, TimePoint now) {
  LineClock& clock = LineTime();
  // A handler that turned reception off while it has the interrupt in
  // service (a handler whose queue is full holds reception until the
  // driver's thread has taken the queue) has the FIFO's room; past that the
  // line waits for the acknowledgement.
  const bool receptionOff = !(core_.ier & Ier::kRxData);
  const Duration serviceBudget = charTime_ == Duration(0) || !receptionOff ? Duration(-1) : ReceiveBudget();
  if (serviceBudget != serviceBudget_) {
    clock.SetServiceBudget(slots_.service, serviceBudget);
    serviceBudget_ = serviceBudget;
  }
  HoldForTransmitter(served && (core_.mcr & Mcr::kOut2), now);
  if (!desired || !served) return holdingForIrq_;
  const std::uint8_t id = core_.InterruptId();
  if (id != Iir::kLineStatus && id != Iir::kRxData && id != Iir::kCharTimeout) return false;
  if (holdingForIrq_ && id == heldForId_) return false;
  heldForId_ = id;
  clock.HoldAtMost(slots_.irq, now + ReceiveBudget());
  holdingForIrq_ = true;
  return false;
}

Duration Uart16550Model::ReceiveBudget() const {
  // Half a character short of where waiting longer would lose data: the
  // FIFO overflows when room + 1 more characters have arrived, the first of
  // which may be almost complete.
  return std::max(charTime_ * static_cast<Duration::rep>(core_.rx.Room()) - charTime_ / 2, charTime_ / 4);
}

void Uart16550Model::HoldForTransmitter(bool served, TimePoint now) {
  // THRE reported with the last character of a FIFO load in the shift
  // register: the line runs dry when that has gone out. The hold lasts
  // until the handler refills THR or has done its round (ReleaseTransmitterHold);
  // a lone character (a driver with nothing more to send) is not held for.
  const bool due = served && core_.threPending && (core_.ier & Ier::kThrEmpty) && core_.txQueued == 1 && txLoadSinceThre_;
  if (!due) {
    if (!served || !(core_.ier & Ier::kThrEmpty)) ReleaseTransmitterHold();
    return;
  }
  txLoadSinceThre_ = false;
  LineTime().HoldAtMost(slots_.thre, now + charTime_ / 2);
  holdingForThre_ = true;
}

void Uart16550Model::ReleaseTransmitterHold() {
  if (!holdingForThre_) return;
  LineTime().Release(slots_.thre);
  holdingForThre_ = false;
}

bool Uart16550Model::TakeKicks(std::shared_ptr<Wire>& lineConsumer, std::shared_ptr<Wire>& sourceProducer) {
  std::lock_guard<MachineMutex> lock(mutex_);
  return TakeKicksLocked(lineConsumer, sourceProducer);
}

bool Uart16550Model::TakeFirstKicksLocked(Kicks& kicks) {
  if (setLevelDepth != 0) return false;
  int idle = 0;
  if (!flushRequests_.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return false;
  kicks.flushing = true;
  kicks.levelDue = TakeKicksLocked(kicks.lineConsumer, kicks.sourceProducer);
  return true;
}

bool Uart16550Model::TakeKicksLocked(std::shared_ptr<Wire>& lineConsumer, std::shared_ptr<Wire>& sourceProducer) {
  if (kickLineConsumer_) lineConsumer = outWire_;
  if (kickSourceProducer_) sourceProducer = source_;
  kickLineConsumer_ = false;
  kickSourceProducer_ = false;
  return LevelDue();
}

bool Uart16550Model::LevelDue() const {
  return irq_ != publishedTo_ || irqDesired_ != publishedLevel_ || irqFalls_ != publishedFalls_;
}

bool Uart16550Model::PublishDue() const { return kickLineConsumer_ || kickSourceProducer_ || LevelDue(); }

// A thread that holds the run token (inside a bus access, say) has the
// machine to itself for now, so it may act on it at once.
bool Uart16550Model::OutsideTheMachine() {
  // The token first: it is an inline look, and the machine thread, which
  // makes most of these calls, holds it.
  if (lock_detail::tokenDepth > 0) return false;
  return FibersOn() && !fibers::OnMachineThread();
}

void Uart16550Model::PublishLevel() {
  PublishLevelHeld();
  FlushesAfterSetLevel();
}

void Uart16550Model::FlushesAfterSetLevel() {
  while (setLevelDepth == 0 && !flushesAfterSetLevel.empty()) {
    Uart16550Model* const model = flushesAfterSetLevel.back();
    flushesAfterSetLevel.pop_back();
    model->Flush();
  }
}

void Uart16550Model::PublishLevelHeld() {
  std::lock_guard<MachineRecursiveMutex> publishing(publishMutex_);
  // Called back from our own SetLevel (a handler inside it that accesses the
  // chip): the loop below, further out on this thread, publishes the change.
  if (inSetLevel_) return;
  IrqLine* irq = nullptr;
  bool level = false;
  std::uint64_t falls = 0;
  bool called = false;
  for (;;) {
    IrqLine* before;
    bool levelBefore;
    std::uint64_t fallsBefore;
    {
      std::lock_guard<MachineMutex> lock(mutex_);
      if (called) {
        publishedTo_ = irq;
        publishedLevel_ = level;
        publishedFalls_ = falls;
      }
      if (!LevelDue()) return;
      before = publishedTo_;
      levelBefore = publishedLevel_;
      fallsBefore = publishedFalls_;
      irq = irq_;
      level = irqDesired_;
      falls = irqFalls_;
    }
    inSetLevel_ = true;
    ++setLevelDepth;
    if (irq && (irq != before || level != levelBefore)) {
      irq->SetLevel(level);
    } else if (irq && level && falls != fallsBefore) {
      irq->SetLevel(false);
      irq->SetLevel(true);
    }
    --setLevelDepth;
    inSetLevel_ = false;
    called = true;
  }
}

void Uart16550Model::Flush() {
  if (setLevelDepth != 0) {
    // Our own level is published by the loop of the SetLevel we are in when
    // it is ours; everything else once that loop has let go.
    if (std::find(flushesAfterSetLevel.begin(), flushesAfterSetLevel.end(), this) == flushesAfterSetLevel.end()) {
      flushesAfterSetLevel.push_back(this);
    }
    return;
  }
  if (flushRequests_.fetch_add(1, std::memory_order_acq_rel) != 0) {
    // The flusher makes the notifications on its next pass; the level is
    // published here, before this access returns. Left to a flusher the host
    // keeps off the CPU, the line would stand at a level this access has
    // already changed, and an interrupt thread answering it would find
    // nothing pending, again and again, until the line is masked as stuck.
    bool due;
    {
      std::lock_guard<MachineMutex> lock(mutex_);
      due = LevelDue();
    }
    if (due) PublishLevel();
    return;
  }
  Kicks kicks;
  kicks.flushing = true;
  kicks.levelDue = TakeKicks(kicks.lineConsumer, kicks.sourceProducer);
  FlushFrom(kicks);
}

void Uart16550Model::FlushFrom(Kicks& kicks) {
  for (;;) {
    std::shared_ptr<Wire>& lineConsumer = kicks.lineConsumer;
    std::shared_ptr<Wire>& sourceProducer = kicks.sourceProducer;
    // No call on the IrqLine while the level stands as published, so no
    // need to hold SetIrqLine off.
    if (kicks.levelDue) PublishLevel();
    if (lineConsumer) {
      lineConsumer->Consumer().Notify();
      // Told: the line no longer waits for it, unless a later write is
      // still to be told (this loop tells it next). The flag was set before
      // the kick was taken, so a hold is never missed here.
      if (holdingForKick_.load(std::memory_order_relaxed)) {
        std::lock_guard<MachineMutex> lock(mutex_);
        if (holdingForKick_.load(std::memory_order_relaxed) && !kickLineConsumer_) {
          LineTime().Release(slots_.kick);
          holdingForKick_.store(false, std::memory_order_relaxed);
        }
      }
    }
    if (sourceProducer) sourceProducer->Producer().Notify();
    lineConsumer.reset();
    sourceProducer.reset();
    if (flushRequests_.fetch_sub(1, std::memory_order_acq_rel) == 1) return;
    kicks.levelDue = TakeKicks(lineConsumer, sourceProducer);
  }
}

void Uart16550Model::InjectReceived(const std::vector<std::uint8_t>& bytes, std::uint8_t errors) {
  if (OutsideTheMachine()) return OnTheMachine([&] { InjectReceived(bytes, errors); });
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    const TimePoint now = LineNow();
    Advance(now);
    const std::uint8_t mask = Format().DataMask();
    for (std::uint8_t b : bytes) {
      Store({static_cast<std::uint8_t>(b & mask), static_cast<std::uint8_t>(errors & Lsr::kCharErrors)}, now);
    }
    Unquiet();
    Advance(now);
    Settle(now);
  }
  Flush();
}

void Uart16550Model::InjectBreak() {
  if (OutsideTheMachine()) return OnTheMachine([&] { InjectBreak(); });
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    const TimePoint now = LineNow();
    Advance(now);
    Store({0, Lsr::kBreak}, now);
    Unquiet();
    Advance(now);
    Settle(now);
  }
  Flush();
}

void Uart16550Model::InjectOverrun() {
  if (OutsideTheMachine()) return OnTheMachine([&] { InjectOverrun(); });
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    const TimePoint now = LineNow();
    Advance(now);
    core_.rx.SetOverrun();
    ++counters_.overruns;
    if (observer_ != nullptr) observer_->Overrun(1, now);
    Settle(now);
  }
  Flush();
}

void Uart16550Model::SetLineFaults(const LineFaults& faults, std::uint64_t stream) {
  if (OutsideTheMachine()) return OnTheMachine([&] { SetLineFaults(faults, stream); });
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    const TimePoint now = LineNow();
    Advance(now);  // what has landed crossed the line as it was
    faults_ = faults.Any() ? std::make_unique<LineFaultInjector>(faults, stream) : nullptr;
    Unquiet();
    Settle(now, true);
  }
  Flush();
}

void Uart16550Model::SetModemInputs(std::uint8_t msrInputs) {
  if (OutsideTheMachine()) return OnTheMachine([&] { SetModemInputs(msrInputs); });
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    source_->Lock()->SetInputLevels(msrInputs);
    const TimePoint now = LineNow();
    Advance(now);
    Settle(now);
  }
  Flush();
}

std::vector<std::uint8_t> Uart16550Model::TakeTransmitted() {
  if (OutsideTheMachine()) return OnTheMachine([&] { return TakeTransmitted(); });
  std::vector<std::uint8_t> log;
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    const TimePoint now = LineNow();
    Advance(now);
    Settle(now);
    log = outWire_->Lock()->TakeLog();
  }
  Flush();
  return log;
}

LineCounters Uart16550Model::Counters() {
  if (OutsideTheMachine()) return OnTheMachine([&] { return Counters(); });
  LineCounters counters;
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    const TimePoint now = LineNow();
    Advance(now);
    Settle(now);
    counters = counters_;
    auto w = outWire_->Lock();
    counters.transmitted = w->Completed();
    counters.breaksSent = w->BreaksSent();
  }
  Flush();
  return counters;
}

RegisterPeek Uart16550Model::Peek() {
  if (OutsideTheMachine()) return OnTheMachine([&] { return Peek(); });
  RegisterPeek peek;
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    const TimePoint now = LineNow();
    Advance(now);
    Settle(now);
    peek.divisor = core_.divisor;
    peek.ier = core_.ier;
    peek.iir = static_cast<std::uint8_t>(core_.InterruptId() | (core_.rx.FifoMode() ? Iir::kFifosEnabled : 0));
    peek.fcr = core_.fcr;
    peek.lcr = core_.lcr;
    peek.mcr = core_.mcr;
    peek.lsr = core_.Lsr();
    peek.msr = core_.msr;
    peek.scr = core_.scr;
    peek.rxLevel = core_.rx.Level();
    peek.txLevel = core_.txQueued == 0 ? 0 : core_.txQueued - 1;
    peek.irqOutput = irqDesired_;
  }
  Flush();
  return peek;
}

LineFormat Uart16550Model::Format() const { return core_.Format(); }

}  // namespace machine::uart16550
