#include "machine/fibers.h"
#include "platform/host/kernel_objects.h"
#include "platform/host/resources.h"
#include "platform/kernel.h"

namespace kernel {
namespace {

class EventObject : public host::Waitable {
 public:
  using Waitable::Waitable;
  // Balances the CountCreated in CreateEvent.
  void HandleClosed() override { host::CountReleased(host::ResourceKind::Event); }
  const char* KindName() const override { return "event"; }
};

// Null for a handle that is unknown or not an event, with the last error set for the caller.
std::shared_ptr<EventObject> FindEvent(HANDLE event) {
  std::shared_ptr<EventObject> found = host::FindObjectOf<EventObject>(event);
  if (!found) SetLastError(ERROR_INVALID_HANDLE);
  return found;
}

}  // namespace

HANDLE CreateEvent(BOOL manualReset, BOOL initialState) {
  if (host::ShouldFailCreation(host::ResourceKind::Event)) return nullptr;
  HANDLE handle = host::InsertObject(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
  host::CountCreated(host::ResourceKind::Event);
  return handle;
}

BOOL SetEvent(HANDLE event) {
  machine::clock::JoinCurrentThread();
  std::shared_ptr<EventObject> found = FindEvent(event);
  if (!found) return FALSE;
  found->Set();
  machine::fibers::YieldIfMoreUrgentReady();
  return TRUE;
}

BOOL PulseEvent(HANDLE event) {
  machine::clock::JoinCurrentThread();
  std::shared_ptr<EventObject> found = FindEvent(event);
  if (!found) return FALSE;
  found->Pulse();
  machine::fibers::YieldIfMoreUrgentReady();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  machine::clock::JoinCurrentThread();
  std::shared_ptr<EventObject> found = FindEvent(event);
  if (!found) return FALSE;
  found->Reset();
  return TRUE;
}

}  // namespace kernel
