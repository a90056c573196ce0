// Installable interrupt handlers: the table that handler libraries register
// in, and loading, chaining, control requests and unloading.
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/host/host_machine.h"
#include "platform/host/interrupt_handler_table.h"
#include "platform/host/kernel_objects.h"
#include "platform/host/resources.h"
#include "platform/kernel.h"

namespace host {
namespace {

// Library names compare without regard to case, as file names do on the
// platform; entry names compare exactly.
std::wstring TableKey(LPCWSTR library, LPCWSTR entry) {
  std::wstring key;
  for (const wchar_t* c = library; *c != L'\0'; ++c) key.push_back(static_cast<wchar_t>(std::towlower(*c)));
  key.push_back(L'\n');
  key.append(entry);
  return key;
}

struct LoadedHandler {
  InterruptHandlerOps ops{};
  void* instance = nullptr;
  machine::Machine* machine = nullptr;
  machine::InterruptController::HandlerId chainId = 0;

  LoadedHandler() = default;
  LoadedHandler(const LoadedHandler&) = delete;
  LoadedHandler& operator=(const LoadedHandler&) = delete;
  // Runs when the last user (the table or a control request in progress) lets go.
  ~LoadedHandler() {
    if (ops.destroy != nullptr) ops.destroy(instance);
    CountReleased(ResourceKind::Handler);
  }
};

// Lock order: registeredLock and loadedLock are each taken alone; no handler
// routine runs with either held.
std::mutex registeredLock;
std::map<std::wstring, InterruptHandlerOps>& Registered() {  // guarded by registeredLock
  static auto* table = new std::map<std::wstring, InterruptHandlerOps>;
  return *table;
}

std::mutex loadedLock;
std::map<HANDLE, std::shared_ptr<LoadedHandler>>& Loaded() {  // guarded by loadedLock
  static auto* table = new std::map<HANDLE, std::shared_ptr<LoadedHandler>>;
  return *table;
}

std::shared_ptr<LoadedHandler> FindLoaded(HANDLE handle) {
  std::lock_guard<std::mutex> hold(loadedLock);
  auto found = Loaded().find(handle);
  return found == Loaded().end() ? nullptr : found->second;
}

}  // namespace
}  // namespace host

namespace kernel {

void RegisterInterruptHandler(LPCWSTR library, LPCWSTR entry, const InterruptHandlerOps& ops) {
  if (library == nullptr || entry == nullptr) return;
  std::lock_guard<std::mutex> hold(host::registeredLock);
  host::Registered()[host::TableKey(library, entry)] = ops;
}

HANDLE LoadInterruptHandler(LPCWSTR library, LPCWSTR entry, DWORD irq) {
  if (library == nullptr || entry == nullptr || irq >= machine::InterruptController::kIrqCount) return nullptr;
  host::InterruptHandlerOps ops{};
  {
    std::lock_guard<std::mutex> hold(host::registeredLock);
    auto found = host::Registered().find(host::TableKey(library, entry));
    if (found == host::Registered().end()) return nullptr;
    ops = found->second;
  }
  if (ops.create == nullptr || ops.service == nullptr) return nullptr;
  if (host::ShouldFailCreation(host::ResourceKind::Handler)) return nullptr;
  void* instance = ops.create(irq);
  if (instance == nullptr) return nullptr;

  host::CountCreated(host::ResourceKind::Handler);
  auto loaded = std::make_shared<host::LoadedHandler>();
  loaded->ops = ops;
  loaded->instance = instance;
  loaded->machine = &host::CurrentMachine();
  // The chain entry holds a plain pointer: Unload removes it (waiting for a
  // running call) before the table lets go of the record.
  host::LoadedHandler* raw = loaded.get();
  loaded->chainId = loaded->machine->Interrupts().AddHandler(
      irq, [raw] { return static_cast<std::uint32_t>(raw->ops.service(raw->instance)); });

  HANDLE handle = reinterpret_cast<HANDLE>(host::NextHandleValue());
  std::lock_guard<std::mutex> hold(host::loadedLock);
  host::Loaded().emplace(handle, std::move(loaded));
  return handle;
}

BOOL UnloadInterruptHandler(HANDLE handler) {
  std::shared_ptr<host::LoadedHandler> loaded;
  {
    std::lock_guard<std::mutex> hold(host::loadedLock);
    auto found = host::Loaded().find(handler);
    if (found == host::Loaded().end()) return FALSE;
    loaded = std::move(found->second);
    host::Loaded().erase(found);
  }
  loaded->machine->Interrupts().RemoveHandler(loaded->chainId);
  return TRUE;
}

BOOL SendInterruptHandlerRequest(HANDLE handler, DWORD code, void* input, DWORD inputSize, void* output,
                                 DWORD outputSize, DWORD* bytesReturned) {
  std::shared_ptr<host::LoadedHandler> loaded = host::FindLoaded(handler);
  if (!loaded || loaded->ops.control == nullptr) return FALSE;
  return loaded->ops.control(loaded->instance, code, input, inputSize, output, outputSize, bytesReturned);
}

}  // namespace kernel
