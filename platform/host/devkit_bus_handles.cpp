// Bus access handles and the device power state set through them.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devkit.h"
#include "platform/host/devkit_hooks.h"
#include "platform/host/kernel_objects.h"
#include "platform/host/resources.h"

namespace host {
namespace {

// Keeps a table of the open bus handles, each with its path, its creation order and the power
// states accepted through it. Creating a handle adds a record, setting a state appends to it, and
// the host-side queries read it back. Closing erases the record with its history, so states must
// be looked at while the handle is still open. One mutex guards the table, while the switch that
// refuses power requests is a separate atomic.
struct BusHandleRecord {
  std::wstring activePath;
  std::uint64_t sequence;
  std::vector<int> statesSet;
};

std::atomic<bool> busPowerRefused{false};
std::mutex busHandlesLock;  // taken alone
std::uint64_t nextSequence = 0;  // guarded by busHandlesLock
std::map<HANDLE, BusHandleRecord>& BusHandles() {  // guarded by busHandlesLock
  // Allocated on first use and never freed, so the table stays usable while other static objects
  // are being destroyed at exit.
  static auto* table = new std::map<HANDLE, BusHandleRecord>;
  return *table;
}

}  // namespace

void SetBusPowerRefused(bool refused) { busPowerRefused.store(refused); }

std::vector<int> BusPowerStatesSet(HANDLE bus) {
  std::lock_guard<std::mutex> hold(busHandlesLock);
  auto found = BusHandles().find(bus);
  // The copy is made before the lock is released. An unknown handle and one with no states set
  // both give an empty list.
  return found == BusHandles().end() ? std::vector<int>{} : found->second.statesSet;
}

int LastBusPowerState(HANDLE bus) {
  // BusPowerStatesSet takes the lock itself, and the mutex is not recursive, so it must not be
  // held here.
  const std::vector<int> states = BusPowerStatesSet(bus);
  return states.empty() ? PwrDeviceUnspecified : states.back();
}

int LastBusPowerStateOf(LPCWSTR activePath) {
  if (activePath == nullptr) return PwrDeviceUnspecified;
  std::lock_guard<std::mutex> hold(busHandlesLock);
  const BusHandleRecord* newest = nullptr;
  for (const auto& entry : BusHandles()) {
    if (entry.second.activePath != activePath) continue;
    // The map is ordered by handle value, so the sequence number decides which record is newest.
    if (newest == nullptr || entry.second.sequence > newest->sequence) newest = &entry.second;
  }
  // The newest handle alone counts: if it has set nothing, the answer is unspecified even when an
  // older handle on the same path has set D0.
  if (newest == nullptr || newest->statesSet.empty()) return PwrDeviceUnspecified;
  return newest->statesSet.back();
}

void ResetBusPowerHooks() { busPowerRefused.store(false); }

}  // namespace host

namespace devkit {

// Any path is accepted: the host's machine has one flat bus for every device.
HANDLE CreateBusAccessHandle(LPCWSTR activePath) {
  if (activePath == nullptr) return nullptr;
  if (host::ShouldFailCreation(host::ResourceKind::BusHandle)) return nullptr;
  HANDLE handle = reinterpret_cast<HANDLE>(host::NextHandleValue());
  {
    // The inner scope releases the lock before the resource count is touched, which keeps this
    // lock taken alone.
    std::lock_guard<std::mutex> hold(host::busHandlesLock);
    host::BusHandles().emplace(handle, host::BusHandleRecord{activePath, host::nextSequence++, {}});
  }
  host::CountCreated(host::ResourceKind::BusHandle);
  return handle;
}

void CloseBusAccessHandle(HANDLE bus) {
  {
    std::lock_guard<std::mutex> hold(host::busHandlesLock);
    // An unknown or already closed handle leaves before the count, so a second close does not
    // count a second release.
    if (host::BusHandles().erase(bus) == 0) return;
  }
  host::CountReleased(host::ResourceKind::BusHandle);
}

BOOL SetDevicePowerStateThroughBus(HANDLE bus, int state, void* /*reserved*/) {
  if (state < D0 || state > D4) return FALSE;
  std::lock_guard<std::mutex> hold(host::busHandlesLock);
  auto found = host::BusHandles().find(bus);
  // A refused request leaves the history untouched; the recorded states are those that were
  // answered with TRUE.
  if (found == host::BusHandles().end() || host::busPowerRefused.load()) return FALSE;
  found->second.statesSet.push_back(state);
  return TRUE;
}

}  // namespace devkit

namespace host {
// Whether the handle is one CreateBusAccessHandle gave and nobody closed.
bool IsLiveBusHandle(HANDLE bus) {
  std::lock_guard<std::mutex> hold(busHandlesLock);
  return BusHandles().count(bus) != 0;
}
}  // namespace host
