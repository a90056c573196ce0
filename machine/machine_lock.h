// The machine's locks and the one order they are taken in.
//
// The whole order, from an application's call down to the wire. A thread
// holding a lock takes only locks further down this list:
//
//   the driver's locks (driver/core/port_records.h: openLock, then the
//     port's deviceLock, txLock, flowLock, ...), the device manager's and
//     the platform's own kernel objects (platform/host: locks, events);
//     these are platform locks, and none is taken under a machine lock
//   1. kBusRanges      Bus: the address map, shared for the whole of an access
//   2. kModelPublish   Uart16550Model: the flusher's hold on its IrqLine, held
//                      across SetLevel (recursive: a SetLevel may replace the line)
//   3. kModel          Uart16550Model: registers, FIFOs, holds; also the QEMU
//                      device's report lock and the RAM device
//   4. kScheduler      a model's timer (Reschedule runs under the model's lock)
//   5. kWire           one direction of a line (never two wires at once)
//   6. kLineClock      a line's clock, when a holder changes its holds
//   7. kController     the interrupt controller (handlers run and signals go
//                      out with it released)
//   8. kObserver       line recorders, traces, port recordings, listener slots
//   9. kAccessRecorder the bus's record of accesses
//  10. kService        a service thread's queue (timers, interrupt delivery)
//  11. kClockWaiters   a ClockCondition's list of waiters
//      then the clock's and the fiber scheduler's own mutexes (machine/clock.cpp,
//      machine/fibers.cpp), leaves that take nothing of the above.
//
// Checking: in the checking builds (the sanitizer builds, or
// -DMACHINE_LOCK_CHECKS=ON) every thread records the machine locks it holds,
// and taking one that is not further down the list than every lock it holds
// aborts with both named; so does taking a platform lock while a machine lock
// is held, and a fiber giving the machine thread up while it holds one.
//
// The fiber mode's run token: the machine thread holds it while it runs
// fibers and gives it up only in its idle wait. A host thread outside the
// machine that takes one of these locks takes the token instead (once, for as
// long as it holds any), and the machine thread, which holds the token, takes
// nothing: in the fiber mode the machine's state is touched by one thread at a
// time, and its locks cost the machine thread no atomic instruction. In the
// threads mode each lock is its own mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace machine {

enum class LockRank : std::uint8_t {
  kBusRanges = 1,
  kModelPublish,
  kModel,
  kScheduler,
  kWire,
  kLineClock,
  kController,
  kObserver,
  kAccessRecorder,
  kService,
  kClockWaiters,
};

const char* LockRankName(LockRank rank);

namespace run_token {
// The machine thread, before it runs fibers and after its idle wait.
void TakeForMachineThread();
// The machine thread, before its idle wait: it must hold no machine lock.
void GiveUpForIdle();
// True when the calling thread holds the token (the machine thread running
// fibers, or an outside thread holding a machine lock).
bool Held();
// A thread outside the machine in the fiber mode, holding no machine lock:
// waits until the machine thread rests and holds the token until
// GiveBackOutside, so that it may touch state which the machine thread
// touches with no lock of its own (the platform's fiber locks). It must not
// wait for the machine in between.
void TakeOutside();
void GiveBackOutside();
}  // namespace run_token

namespace lock_order {
// Whether the checks are built in.
constexpr bool kChecking =
#if defined(MACHINE_LOCK_CHECKS)
    true;
#else
    false;
#endif
// Aborts when the calling thread holds a machine lock: `what` is about to
// happen (a platform lock taken, a fiber giving the thread up, a call waiting
// for the machine thread).
void AssertNoneHeld(const char* what);
}  // namespace lock_order

namespace lock_detail {
// How many holds the calling thread has on the run token: above 0 on the
// machine thread while it runs fibers, and on an outside thread while it
// holds machine locks in the fiber mode.
inline thread_local int tokenDepth = 0;
// Takes the token, or the lock itself in the threads mode: true for the
// token. `lock` is for the checks.
bool TakeSlow(const void* lock, LockRank rank, void (*take)(void*), void* native, bool recursive = false);
void GiveSlow(const void* lock, bool viaToken, void (*give)(void*), void* native);
bool TryTakeSlow(const void* lock, LockRank rank, bool (*take)(void*), void* native, bool* viaToken);
// Aborts when the calling thread, outside the machine, is about to wait
// while it holds the run token for more locks than the `givenBack` its wait
// gives back: the machine thread could not run until the wait ended.
void AssertMayBlock(const char* what, int givenBack);
}  // namespace lock_detail

// One of the machine's locks (BasicLockable and Lockable, so that
// std::lock_guard, std::unique_lock and std::condition_variable_any take it).
class MachineMutex {
 public:
  explicit MachineMutex(LockRank rank) noexcept : rank_(rank) {}
  MachineMutex(const MachineMutex&) = delete;
  MachineMutex& operator=(const MachineMutex&) = delete;

  void lock() {
    if (!lock_order::kChecking && lock_detail::tokenDepth > 0) {
      ++lock_detail::tokenDepth;
      viaToken_ = true;
      return;
    }
    viaToken_ = lock_detail::TakeSlow(this, rank_, &Take, &mutex_);
  }
  bool try_lock() {
    bool viaToken = false;
    if (!lock_detail::TryTakeSlow(this, rank_, &TryTake, &mutex_, &viaToken)) return false;
    viaToken_ = viaToken;
    return true;
  }
  void unlock() {
    if (!lock_order::kChecking && viaToken_ && lock_detail::tokenDepth > 1) {
      --lock_detail::tokenDepth;
      return;
    }
    lock_detail::GiveSlow(this, viaToken_, &Give, &mutex_);
  }

  LockRank Rank() const { return rank_; }

 private:
  static void Take(void* native) { static_cast<std::mutex*>(native)->lock(); }
  static bool TryTake(void* native) { return static_cast<std::mutex*>(native)->try_lock(); }
  static void Give(void* native) { static_cast<std::mutex*>(native)->unlock(); }

  std::mutex mutex_;
  const LockRank rank_;
  bool viaToken_ = false;  // the holder's: how it was taken
};

// The same, taken again by the thread that holds it.
class MachineRecursiveMutex {
 public:
  explicit MachineRecursiveMutex(LockRank rank) noexcept : rank_(rank) {}
  MachineRecursiveMutex(const MachineRecursiveMutex&) = delete;
  MachineRecursiveMutex& operator=(const MachineRecursiveMutex&) = delete;

  void lock() {
    if (!lock_order::kChecking && lock_detail::tokenDepth > 0) {
      ++lock_detail::tokenDepth;
      if (depth_++ == 0) viaToken_ = true;
      return;
    }
    // Only the holder itself can find the depth above 0 here (the token or
    // the mutex excludes every other thread while it is).
    const bool viaToken = lock_detail::TakeSlow(this, rank_, &Take, &mutex_, true);
    if (depth_++ == 0) viaToken_ = viaToken;
  }
  void unlock() {
    --depth_;
    if (!lock_order::kChecking && viaToken_ && lock_detail::tokenDepth > 1) {
      --lock_detail::tokenDepth;
      return;
    }
    lock_detail::GiveSlow(this, viaToken_, &Give, &mutex_);
  }

 private:
  static void Take(void* native) { static_cast<std::recursive_mutex*>(native)->lock(); }
  static void Give(void* native) { static_cast<std::recursive_mutex*>(native)->unlock(); }

  std::recursive_mutex mutex_;
  const LockRank rank_;
  // The holder's: how the outermost hold was taken, and the depth.
  bool viaToken_ = false;
  int depth_ = 0;
};

// The same, with shared holds beside exclusive ones (SharedLockable). The
// mode cannot change while anything of the machine exists, so a shared hold
// is given back the way the mode says it was taken.
class MachineSharedMutex {
 public:
  explicit MachineSharedMutex(LockRank rank) noexcept : rank_(rank) {}
  MachineSharedMutex(const MachineSharedMutex&) = delete;
  MachineSharedMutex& operator=(const MachineSharedMutex&) = delete;

  void lock() { viaToken_ = lock_detail::TakeSlow(this, rank_, &Take, &mutex_); }
  void unlock() { lock_detail::GiveSlow(this, viaToken_, &Give, &mutex_); }
  void lock_shared() {
    if (!lock_order::kChecking && lock_detail::tokenDepth > 0) {
      ++lock_detail::tokenDepth;
      return;
    }
    lock_detail::TakeSlow(this, rank_, &TakeShared, &mutex_);
  }
  void unlock_shared() {
    const bool viaToken = lock_detail::tokenDepth > 0;
    if (!lock_order::kChecking && viaToken && lock_detail::tokenDepth > 1) {
      --lock_detail::tokenDepth;
      return;
    }
    lock_detail::GiveSlow(this, viaToken, &GiveShared, &mutex_);
  }

 private:
  static void Take(void* native) { static_cast<std::shared_mutex*>(native)->lock(); }
  static void Give(void* native) { static_cast<std::shared_mutex*>(native)->unlock(); }
  static void TakeShared(void* native) { static_cast<std::shared_mutex*>(native)->lock_shared(); }
  static void GiveShared(void* native) { static_cast<std::shared_mutex*>(native)->unlock_shared(); }

  std::shared_mutex mutex_;
  const LockRank rank_;
  bool viaToken_ = false;  // the exclusive holder's
};

}  // namespace machine
