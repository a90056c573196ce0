/*
 * Carries out the slow paths of the machine's mutex classes. A hold is counted either on one run
 * token shared by the whole process or on the lock's own native mutex, and the thread-local
 * tokenDepth decides which. A hold has to be given back with the same viaToken answer its taking
 * produced, or the depth and the mutexes fall out of step. With checking built in, a second
 * thread-local list records the holds, and a breach of the order aborts the process.
 */
#include "machine/machine_lock.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "machine/fibers.h"

namespace machine {

const char* LockRankName(LockRank rank) {
  switch (rank) {
    case LockRank::kBusRanges: return "a bus's address map";
    case LockRank::kModelPublish: return "a model's interrupt publishing";
    case LockRank::kModel: return "a device model";
    case LockRank::kScheduler: return "a model's timer";
    case LockRank::kWire: return "a wire";
    case LockRank::kLineClock: return "a line's clock";
    case LockRank::kController: return "the interrupt controller";
    case LockRank::kObserver: return "a line observer";
    case LockRank::kAccessRecorder: return "the access recorder";
    case LockRank::kService: return "a service thread's queue";
    case LockRank::kClockWaiters: return "a condition's waiters";
  }
  return "a machine lock";
}

namespace {

std::mutex& Token() {
  static std::mutex* const token = new std::mutex;  // outlives every thread
  return *token;
}

[[noreturn]] void Fail(const char* text, const char* detail) {
  std::fprintf(stderr, "machine: lock order: %s%s\n", text, detail);
  std::abort();
}

// The calling thread's machine locks, in the order taken.
struct Held {
  const void* lock;
  LockRank rank;
};
constexpr int kMostHeld = 32;
thread_local Held held[kMostHeld];
thread_local int heldCount = 0;

// Equal ranks are refused along with lower ones: a thread holding one wire (5) that takes another
// wire aborts, since 5 < 5 is false. Retaking a recursive lock skips the rank test, because a lock
// the thread already has cannot make it wait.
void CheckAndRecord(const void* lock, LockRank rank, bool recursive) {
  if (heldCount == kMostHeld) Fail("a thread holds too many machine locks", "");
  for (int i = 0; i < heldCount; ++i) {
    if (held[i].lock != lock) continue;
    if (!recursive) Fail("a thread takes a lock it already holds: ", LockRankName(rank));
    held[heldCount++] = Held{lock, rank};  // taken again: each hold is given back
    return;
  }
  for (int i = 0; i < heldCount; ++i) {
    if (held[i].rank < rank) continue;
    char detail[160];
    std::snprintf(detail, sizeof detail, "%s taken while holding %s", LockRankName(rank), LockRankName(held[i].rank));
    Fail("", detail);
  }
  held[heldCount++] = Held{lock, rank};
}

// Searches from the newest hold, so a recursive lock loses its latest entry first. Closing the gap
// lets locks be released in any order: with A, B, C held, giving back B leaves A, C.
void ForgetHold(const void* lock) {
  for (int i = heldCount - 1; i >= 0; --i) {
    if (held[i].lock != lock) continue;
    for (int j = i; j + 1 < heldCount; ++j) held[j] = held[j + 1];
    --heldCount;
    return;
  }
  Fail("a thread gives back a lock it does not hold", "");
}

}  // namespace

namespace run_token {
namespace {

// The token taken by a thread that must not hold it yet, and given back by
// one that holds it once and no machine lock beside it; `misuse` names the
// fault otherwise.
void Take(const char* misuse) {
  if (lock_detail::tokenDepth != 0) Fail(misuse, "");
  Token().lock();
  lock_detail::tokenDepth = 1;
}

void GiveBack(const char* misuse) {
  // A depth of 2 or more means machine locks are still counted on top of the token, and 0 means it
  // was never taken.
  if (lock_detail::tokenDepth != 1) Fail(misuse, "");
  lock_detail::tokenDepth = 0;
  Token().unlock();
}

}  // namespace

void TakeForMachineThread() { Take("the machine thread takes the run token twice"); }

void GiveUpForIdle() {
  // At depth 1 the count says no machine lock is held, and the recorded list is asked to agree.
  // Other depths are left to GiveBack, which aborts on them.
  if (lock_order::kChecking && lock_detail::tokenDepth == 1) lock_order::AssertNoneHeld("the machine thread rests");
  GiveBack("the machine thread rests while a fiber holds a machine lock");
}

bool Held() { return lock_detail::tokenDepth > 0; }

void TakeOutside() { Take("a thread takes the run token while holding it"); }

void GiveBackOutside() { GiveBack("a thread gives the run token back while holding a machine lock"); }

}  // namespace run_token

namespace lock_order {

void AssertNoneHeld(const char* what) {
  if (!kChecking || heldCount == 0) return;
  Fail(what, (std::string(" while holding ") + LockRankName(held[heldCount - 1].rank)).c_str());
}

}  // namespace lock_order

namespace lock_detail {

bool TakeSlow(const void* lock, LockRank rank, void (*take)(void*), void* native, bool recursive) {
  // Checked before any waiting, so a wrong order aborts with both locks named instead of hanging
  // in a deadlock.
  if (lock_order::kChecking) CheckAndRecord(lock, rank, recursive);
  if (tokenDepth > 0) {
    // The token already keeps other threads out, so the native mutex stays untouched and only the
    // count grows.
    ++tokenDepth;
    return true;
  }
  if (FibersOn()) {
    // A thread outside the machine: it waits until the machine thread rests.
    Token().lock();
    tokenDepth = 1;
    return true;
  }
  take(native);
  return false;
}

bool TryTakeSlow(const void* lock, LockRank rank, bool (*take)(void*), void* native, bool* viaToken) {
  if (tokenDepth > 0) {
    if (lock_order::kChecking) CheckAndRecord(lock, rank, false);
    ++tokenDepth;
    *viaToken = true;
    return true;
  }
  if (FibersOn()) {
    if (!Token().try_lock()) return false;
    // Recorded only once the token is won, so a failed try leaves no entry to take back.
    if (lock_order::kChecking) CheckAndRecord(lock, rank, false);
    tokenDepth = 1;
    *viaToken = true;
    return true;
  }
  if (!take(native)) return false;
  if (lock_order::kChecking) CheckAndRecord(lock, rank, false);
  *viaToken = false;
  return true;
}

void GiveSlow(const void* lock, bool viaToken, void (*give)(void*), void* native) {
  if (lock_order::kChecking) ForgetHold(lock);
  if (!viaToken) {
    give(native);
    return;
  }
  // The machine thread's own hold keeps its depth at 1 or more here. An outside thread with two
  // locks goes 2, 1, 0 and frees the token at the last.
  if (--tokenDepth == 0) Token().unlock();
}

// With two locks held and a wait that gives back one, 2 > 1 aborts. In the threads mode the depth
// is 0 and passes.
void AssertMayBlock(const char* what, int givenBack) {
  if (tokenDepth > givenBack && !fibers::OnMachineThread()) {
    Fail(what, " while it holds a machine lock that the wait does not give back");
  }
}

}  // namespace lock_detail
}  // namespace machine
