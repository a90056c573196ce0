// The power arbiter. A request it accepts is applied at once on the
// requesting thread: the callback runs there, with the arbiter's request lock
// held, so requests to one arbiter are applied one at a time and in order.
// The flags and timeout given at creation are kept and otherwise unused.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/devkit.h"
#include "platform/host/devkit_hooks.h"
#include "platform/host/devkit_internal.h"
#include "platform/host/kernel_objects.h"
#include "platform/host/resources.h"

namespace host {
namespace {

// Lock order: an arbiter's requestLock, then arbitersLock, then its stateLock.
struct Arbiter {
  devkit::PowerCallback callback = nullptr;
  void* context = nullptr;
  DWORD flags = 0;
  DWORD timeoutMs = 0;
  // Held while a callback runs; recursive so a callback may reach the arbiter again.
  std::recursive_mutex requestLock;
  std::mutex stateLock;
  int state = D0;                // guarded by stateLock
  bool refused = false;          // guarded by stateLock
  DWORD nextClaim = 1;           // guarded by stateLock
  std::set<DWORD> claims;        // guarded by stateLock
};

std::atomic<bool> allRequestsRefused{false};
std::mutex arbitersLock;
std::map<HANDLE, std::shared_ptr<Arbiter>>& Arbiters() {  // guarded by arbitersLock
  static auto* table = new std::map<HANDLE, std::shared_ptr<Arbiter>>;
  return *table;
}

std::shared_ptr<Arbiter> FindArbiter(HANDLE handle) {
  std::lock_guard<std::mutex> hold(arbitersLock);
  auto found = Arbiters().find(handle);
  return found == Arbiters().end() ? nullptr : found->second;
}

}  // namespace

void SetPowerRequestsRefused(bool refused) { allRequestsRefused.store(refused); }

void SetPowerRequestsRefused(HANDLE arbiter, bool refused) {
  std::shared_ptr<Arbiter> found = FindArbiter(arbiter);
  if (!found) return;
  std::lock_guard<std::mutex> hold(found->stateLock);
  found->refused = refused;
}

std::vector<HANDLE> LivePowerArbiters() {
  std::lock_guard<std::mutex> hold(arbitersLock);
  std::vector<HANDLE> handles;
  for (const auto& entry : Arbiters()) handles.push_back(entry.first);
  return handles;
}

std::vector<DWORD> PowerClaimsHeld(HANDLE arbiter) {
  std::shared_ptr<Arbiter> found = FindArbiter(arbiter);
  if (!found) return {};
  std::lock_guard<std::mutex> hold(found->stateLock);
  return std::vector<DWORD>(found->claims.begin(), found->claims.end());
}

void ResetArbiterHooks() {
  allRequestsRefused.store(false);
  std::lock_guard<std::mutex> hold(arbitersLock);
  for (auto& entry : Arbiters()) {
    std::lock_guard<std::mutex> holdState(entry.second->stateLock);
    entry.second->refused = false;
  }
}

}  // namespace host

namespace devkit {

HANDLE CreatePowerArbiter(PowerCallback callback, void* context, DWORD flags, DWORD timeoutMs) {
  if (host::ShouldFailCreation(host::ResourceKind::Arbiter)) return INVALID_HANDLE_VALUE;
  auto arbiter = std::make_shared<host::Arbiter>();
  arbiter->callback = callback;
  arbiter->context = context;
  arbiter->flags = flags;
  arbiter->timeoutMs = timeoutMs;
  HANDLE handle = reinterpret_cast<HANDLE>(host::NextHandleValue());
  {
    std::lock_guard<std::mutex> hold(host::arbitersLock);
    host::Arbiters().emplace(handle, std::move(arbiter));
  }
  host::CountCreated(host::ResourceKind::Arbiter);
  return handle;
}

// Waits for a callback in progress, so the context may go away on return.
// Claims still held go with the arbiter.
void ClosePowerArbiter(HANDLE arbiter) {
  std::shared_ptr<host::Arbiter> closed;
  {
    std::lock_guard<std::mutex> hold(host::arbitersLock);
    auto found = host::Arbiters().find(arbiter);
    if (found == host::Arbiters().end()) return;
    closed = std::move(found->second);
    host::Arbiters().erase(found);
  }
  std::lock_guard<std::recursive_mutex> waitForCallback(closed->requestLock);
  std::size_t claims;
  {
    std::lock_guard<std::mutex> hold(closed->stateLock);
    claims = closed->claims.size();
    closed->claims.clear();
  }
  for (std::size_t i = 0; i < claims; ++i) host::CountReleased(host::ResourceKind::Claim);
  host::CountReleased(host::ResourceKind::Arbiter);
}

DWORD TakePowerClaim(HANDLE arbiter, DWORD /*reserved*/) {
  std::shared_ptr<host::Arbiter> found = host::FindArbiter(arbiter);
  if (!found) return 0;
  if (host::ShouldFailCreation(host::ResourceKind::Claim)) return 0;
  DWORD claim;
  {
    std::lock_guard<std::mutex> hold(found->stateLock);
    claim = found->nextClaim++;
    if (found->nextClaim == 0) found->nextClaim = 1;
    found->claims.insert(claim);
  }
  host::CountCreated(host::ResourceKind::Claim);
  return claim;
}

void ReleasePowerClaim(HANDLE arbiter, DWORD claim) {
  std::shared_ptr<host::Arbiter> found = host::FindArbiter(arbiter);
  if (!found) return;
  {
    std::lock_guard<std::mutex> hold(found->stateLock);
    if (found->claims.erase(claim) == 0) return;
  }
  host::CountReleased(host::ResourceKind::Claim);
}

DWORD RequestPowerState(HANDLE arbiter, int state, DWORD /*reserved*/) {
  if (state < D0 || state > D4) return 0;
  std::shared_ptr<host::Arbiter> found = host::FindArbiter(arbiter);
  if (!found) return 0;
  std::lock_guard<std::recursive_mutex> serialise(found->requestLock);
  {
    std::lock_guard<std::mutex> hold(found->stateLock);
    if (found->refused || host::allRequestsRefused.load()) return 0;
  }
  // Closed meanwhile: the context may be gone.
  if (host::FindArbiter(arbiter) != found) return 0;
  const int reached = found->callback != nullptr ? found->callback(found->context, state) : state;
  std::lock_guard<std::mutex> hold(found->stateLock);
  found->state = reached;
  return 1;
}

int ReadPowerState(HANDLE arbiter) {
  std::shared_ptr<host::Arbiter> found = host::FindArbiter(arbiter);
  if (!found) return PwrDeviceUnspecified;
  std::lock_guard<std::mutex> hold(found->stateLock);
  return found->state;
}

}  // namespace devkit
