/*
 * Wraps the platform's threads and auto-reset events in owning objects. Start hands the heap
 * object's address to Trampoline, which runs the body, and destruction joins first, so the body
 * outlives its thread.
 */
#include "gateway/platform_thread.h"

#include "platform/kernel.h"

namespace gateway {

std::unique_ptr<PlatformThread> PlatformThread::Start(std::function<void()> body, std::string* error) {
  std::unique_ptr<PlatformThread> thread(new PlatformThread(std::move(body)));
  thread->handle = kernel::CreateThread(&Trampoline, thread.get(), 0);
  if (thread->handle == nullptr) {
    if (error) *error = "the platform made no thread (error " + std::to_string(kernel::GetLastError()) + ")";
    return nullptr;
  }
  return thread;
}

PlatformThread::~PlatformThread() { Join(); }

DWORD PlatformThread::Trampoline(void* self) {
  static_cast<PlatformThread*>(self)->body();
  return 0;
}

void PlatformThread::Join() {
  if (handle == nullptr) return;
  kernel::WaitForObject(handle, INFINITE);
  kernel::CloseHandle(handle);
  handle = nullptr;
}

// Starts unset. When creation fails, Set does nothing and Wait returns at once, so check Made
// before relying on it.
PlatformEvent::PlatformEvent() : handle(kernel::CreateEvent(FALSE, FALSE)) {}

PlatformEvent::~PlatformEvent() {
  if (handle != nullptr) kernel::CloseHandle(handle);
}

void PlatformEvent::Set() {
  if (handle != nullptr) kernel::SetEvent(handle);
}

void PlatformEvent::Wait() {
  if (handle != nullptr) kernel::WaitForObject(handle, INFINITE);
}

}  // namespace gateway
