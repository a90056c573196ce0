#include "devmgr/device_manager.h"

#include "platform/host/host_kernel.h"

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <vector>

#include "devmgr/active_keys.h"
#include "devmgr/caller_buffers.h"
#include "devmgr/platform_errors.h"
#include "platform/comm_records.h"
#include "platform/kernel.h"

namespace devmgr {

namespace {

// Handle values: a tag no kernel handle or pointer of this process carries,
// a generation that changes each time the slot is reused, and the slot.
constexpr std::uintptr_t kHandleTag = std::uintptr_t{0x5E} << 48;
constexpr std::uintptr_t kTagMask = std::uintptr_t{0xFFFF} << 48;
constexpr unsigned kSlotBits = 16;
constexpr std::size_t kMaxSlots = std::size_t{1} << kSlotBits;
constexpr std::uintptr_t kGenerationMask = 0xFFFFFFFFu;

HANDLE EncodeHandle(std::size_t slot, std::uint32_t generation) {
  return reinterpret_cast<HANDLE>(kHandleTag | (std::uintptr_t{generation} << kSlotBits) | slot);
}

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

const auto kRepeat = std::chrono::milliseconds(kPreCloseRepeatMs);

// What the driver's read and write answer when they refuse a call.
constexpr DWORD kRefused = 0xFFFFFFFFu;

}  // namespace

struct DeviceManager::Port {
  std::wstring name;        // upper case, with the colon
  std::wstring activeKey;
  PortContext* context = nullptr;
  unsigned calls = 0;       // opens and power notifications running in the driver
  bool leaving = false;     // deactivation under way: no new opens
};

struct DeviceManager::HandleSlot {
  bool used = false;
  std::uint32_t generation = 1;
  std::shared_ptr<Port> port;
  OpenContext* open = nullptr;  // null once the port's deactivation closed it
  DWORD access = 0;
  unsigned calls = 0;           // calls running in the driver on this handle
  Closer closer = Closer::None; // who is closing the driver's open; no new calls once set
  bool closeRequested = false;  // the application closed it while a deactivation held it
};

DeviceManager::DeviceManager(const StreamDriver& driver) : driver_(driver) {}

DeviceManager::~DeviceManager() {
  for (const std::wstring& name : PortNames()) DeactivateDevice(name.c_str());
}

// The driver's init and deinit run on the machine like every other call into
// it, so that no host thread touches the hardware beside the machine's.
std::wstring DeviceManager::ActivateDevice(LPCWSTR deviceKeyPath) {
  std::wstring name;
  host::RunApplicationCall(host::kCallActivate, 0, [&] { name = ActivateDeviceHere(deviceKeyPath); });
  return name;
}

BOOL DeviceManager::DeactivateDevice(LPCWSTR name) {
  return host::ApplicationCall(host::kCallDeactivate, 0, [&] { return DeactivateDeviceHere(name); });
}

std::wstring DeviceManager::ActivateDeviceHere(LPCWSTR deviceKeyPath) {
  if (deviceKeyPath == nullptr) {
    kernel::SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  PortNaming naming;
  if (!ReadPortNaming(deviceKeyPath, &naming)) return {};
  auto port = std::make_shared<Port>();
  port->name = Upper(naming.prefix) + std::to_wstring(naming.index) + L":";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (FindPort(port->name) != nullptr) {
      kernel::SetLastError(ERROR_ALREADY_EXISTS);
      return {};
    }
    // Reserve the name while the driver initialises; not yet open to callers.
    port->leaving = true;
    ports_.push_back(port);
  }
  port->activeKey = CreateActiveKey(deviceKeyPath, port->name);
  PortContext* context = nullptr;
  if (!port->activeKey.empty()) context = driver_.init(port->activeKey.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  if (context == nullptr) {
    ports_.erase(std::find(ports_.begin(), ports_.end(), port));
    if (!port->activeKey.empty()) DeleteActiveKey(port->activeKey);
    kernel::SetLastError(ERROR_OPEN_FAILED);
    return {};
  }
  port->context = context;
  port->leaving = false;
  return port->name;
}

BOOL DeviceManager::DeactivateDeviceHere(LPCWSTR name) {
  struct Held {
    std::size_t index;
    OpenContext* open;
    bool deviceOnly;
  };
  std::shared_ptr<Port> port;
  std::vector<Held> held;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    port = name != nullptr ? FindPort(Upper(name)) : nullptr;
    if (port == nullptr || port->leaving) {
      kernel::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    port->leaving = true;
    // Opens under way finish and enter the table, so the walk below sees them.
    callsEnded_.wait(lock, [&] { return port->calls == 0; });
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      HandleSlot& slot = slots_[i];
      if (slot.used && slot.port == port && slot.closer == Closer::None && slot.open != nullptr) {
        slot.closer = Closer::Deactivation;
        held.push_back({i, slot.open, (slot.access & DEVICE_ONLY_ACCESS) != 0});
      }
    }
  }
  driver_.preDeinit(port->context);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Closes already under way finish by themselves; the held handles'
    // calls are released by the pre-deinit (repeated for a call that
    // entered the driver after it).
    while (PortCallsRunning(*port)) {
      if (!callsEnded_.wait_for(lock, kRepeat, [&] { return !PortCallsRunning(*port); })) {
        lock.unlock();
        driver_.preDeinit(port->context);
        lock.lock();
      }
    }
  }
  // The driver's deinit closes the opens that count towards its open count;
  // the device-only ones are closed here, so that none is left behind.
  for (const Held& h : held) {
    if (h.deviceOnly) driver_.close(h.open);
  }
  driver_.deinit(port->context);
  DeleteActiveKey(port->activeKey);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Held& h : held) {
    HandleSlot& slot = slots_[h.index];
    slot.open = nullptr;
    slot.closer = Closer::None;
    if (slot.closeRequested) ReleaseSlot(h.index);
  }
  ports_.erase(std::find(ports_.begin(), ports_.end(), port));
  return TRUE;
}

std::vector<std::wstring> DeviceManager::PortNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::wstring> names;
  for (const auto& port : ports_) {
    if (!port->leaving) names.push_back(port->name);
  }
  return names;
}

std::wstring DeviceManager::ActiveKeyPath(LPCWSTR name) const {
  if (name == nullptr) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  auto port = FindPort(Upper(name));
  return port != nullptr ? port->activeKey : std::wstring();
}

HANDLE DeviceManager::Open(LPCWSTR name, DWORD access, DWORD shareMode) {
  std::shared_ptr<Port> port;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    port = name != nullptr ? FindPort(Upper(name)) : nullptr;
    if (port == nullptr || port->leaving) {
      kernel::SetLastError(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
      return INVALID_HANDLE_VALUE;
    }
    ++port->calls;
  }
  kernel::SetLastError(ERROR_SUCCESS);
  OpenContext* open = driver_.open(port->context, access, shareMode);
  DWORD error = kernel::GetLastError();
  std::unique_lock<std::mutex> lock(mutex_);
  HANDLE handle = open != nullptr ? InsertHandle(port, open, access) : INVALID_HANDLE_VALUE;
  if (open != nullptr && handle == INVALID_HANDLE_VALUE) {
    // The port stays counted as in a call until its driver has undone the
    // open, which it does without our lock (it may block there).
    lock.unlock();
    driver_.preClose(open);
    driver_.close(open);
    lock.lock();
    error = ERROR_TOO_MANY_OPEN_FILES;
  }
  if (--port->calls == 0) callsEnded_.notify_all();
  if (handle == INVALID_HANDLE_VALUE) {
    // The driver leaves no last error when it runs out of memory.
    kernel::SetLastError(error != ERROR_SUCCESS ? error : ERROR_NOT_ENOUGH_MEMORY);
  }
  return handle;
}

BOOL DeviceManager::Read(HANDLE handle, void* buffer, DWORD length, DWORD* bytesRead) {
  Call call;
  if (!BeginCall(handle, &call)) return FALSE;
  BOOL ok = FALSE;
  // A bad buffer fails here, before the driver moves bytes out of its ring.
  if (buffer != nullptr && length != 0 && !CallerBufferWritable(buffer, length)) {
    kernel::SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    DWORD got = driver_.read(call.open, buffer, length);
    ok = got != kRefused ? TRUE : FALSE;
    if (ok && !StoreCallerWord(bytesRead, got)) ok = FALSE;
  }
  EndCall(call);
  return ok;
}

BOOL DeviceManager::Write(HANDLE handle, const void* buffer, DWORD length, DWORD* bytesWritten) {
  Call call;
  if (!BeginCall(handle, &call)) return FALSE;
  BOOL ok = FALSE;
  if (buffer != nullptr && length != 0 && !CallerBufferReadable(buffer, length)) {
    kernel::SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    kernel::SetLastError(ERROR_SUCCESS);
    DWORD sent = driver_.write(call.open, buffer, length);
    ok = sent != kRefused ? TRUE : FALSE;
    // The driver sets no last error when it could not reach the buffer.
    if (!ok && kernel::GetLastError() == ERROR_SUCCESS) kernel::SetLastError(ERROR_INVALID_PARAMETER);
    if (ok && !StoreCallerWord(bytesWritten, sent)) ok = FALSE;
  }
  EndCall(call);
  return ok;
}

BOOL DeviceManager::IoControl(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output,
                              DWORD outputSize, DWORD* bytesReturned) {
  Call call;
  if (!BeginCall(handle, &call)) return FALSE;
  MarshalledBuffer in;
  MarshalledBuffer out;
  BOOL ok = FALSE;
  // The output is copied in too: a request may read it (the power-set request
  // takes the state wanted from it).
  if (!in.CopyIn(input, inputSize) || !out.CopyIn(output, outputSize)) {
    kernel::SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    DWORD returned = 0;
    ok = driver_.ioControl(call.open, code, in.data(), inputSize, out.data(), outputSize,
                           bytesReturned != nullptr ? &returned : nullptr);
    DWORD error = kernel::GetLastError();
    // Copied back also on failure: a failed wait still reports its mask.
    if (!out.CopyOut(output) || (bytesReturned != nullptr && !StoreCallerWord(bytesReturned, returned))) {
      ok = FALSE;
      error = ERROR_INVALID_PARAMETER;
    }
    if (!ok) kernel::SetLastError(error);
  }
  EndCall(call);
  return ok;
}

BOOL DeviceManager::Close(HANDLE handle) {
  std::size_t index = 0;
  OpenContext* open = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    HandleSlot* slot = FindSlot(handle, &index);
    if (slot == nullptr || slot->closer == Closer::Close || slot->closeRequested) {
      kernel::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (slot->closer == Closer::Deactivation) {
      // The deactivation closes the driver's open and then frees the slot.
      slot->closeRequested = true;
      return TRUE;
    }
    if (slot->open == nullptr) {  // its port was deactivated
      ReleaseSlot(index);
      return TRUE;
    }
    slot->closer = Closer::Close;
    open = slot->open;
  }
  driver_.preClose(open);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (slots_[index].calls != 0) {
      if (!callsEnded_.wait_for(lock, kRepeat, [&] { return slots_[index].calls == 0; })) {
        lock.unlock();
        driver_.preClose(open);
        lock.lock();
      }
    }
  }
  BOOL closed = driver_.close(open);
  DWORD error = kernel::GetLastError();
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseSlot(index);
  if (!closed) kernel::SetLastError(error);
  return closed;
}

bool DeviceManager::IsOwnHandle(HANDLE handle) const {
  return (reinterpret_cast<std::uintptr_t>(handle) & kTagMask) == kHandleTag;
}

std::size_t DeviceManager::CallsRunning(HANDLE handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t index = 0;
  const HandleSlot* slot = FindSlot(handle, &index);
  return slot != nullptr ? slot->calls : 0;
}

BOOL DeviceManager::CheckHandle(HANDLE handle) {
  Call call;
  if (!BeginCall(handle, &call)) return FALSE;
  EndCall(call);
  return TRUE;
}

void DeviceManager::SuspendSystem() { AnnounceToEveryPort(driver_.powerDown); }

void DeviceManager::ResumeSystem() { AnnounceToEveryPort(driver_.powerUp); }

// Each port is kept from deactivation for the length of the call, and no
// lock is held while the driver runs.
void DeviceManager::AnnounceToEveryPort(DWORD (*entry)(PortContext* port)) {
  std::vector<std::shared_ptr<Port>> ports;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& port : ports_) {
      if (port->leaving) continue;
      ++port->calls;
      ports.push_back(port);
    }
  }
  for (const auto& port : ports) entry(port->context);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& port : ports) --port->calls;
  callsEnded_.notify_all();
}

bool DeviceManager::BeginCall(HANDLE handle, Call* call) {
  std::lock_guard<std::mutex> lock(mutex_);
  HandleSlot* slot = FindSlot(handle, &call->slot);
  if (slot == nullptr || slot->open == nullptr || slot->closer != Closer::None) {
    kernel::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  ++slot->calls;
  call->open = slot->open;
  call->port = slot->port;
  return true;
}

void DeviceManager::EndCall(const Call& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--slots_[call.slot].calls == 0) callsEnded_.notify_all();
}

DeviceManager::HandleSlot* DeviceManager::FindSlot(HANDLE handle, std::size_t* index) {
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  if ((value & kTagMask) != kHandleTag) return nullptr;
  std::size_t slot = value & (kMaxSlots - 1);
  auto generation = static_cast<std::uint32_t>((value >> kSlotBits) & kGenerationMask);
  if (slot >= slots_.size() || !slots_[slot].used || slots_[slot].generation != generation) return nullptr;
  *index = slot;
  return &slots_[slot];
}

std::shared_ptr<DeviceManager::Port> DeviceManager::FindPort(const std::wstring& name) const {
  for (const auto& port : ports_) {
    if (port->name == name) return port;
  }
  return nullptr;
}

HANDLE DeviceManager::InsertHandle(const std::shared_ptr<Port>& port, OpenContext* open, DWORD access) {
  std::size_t index;
  if (!freeSlots_.empty()) {
    index = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    if (slots_.size() >= kMaxSlots) return INVALID_HANDLE_VALUE;
    index = slots_.size();
    slots_.emplace_back();
  }
  HandleSlot& slot = slots_[index];
  slot.used = true;
  slot.port = port;
  slot.open = open;
  slot.access = access;
  slot.calls = 0;
  slot.closer = Closer::None;
  slot.closeRequested = false;
  return EncodeHandle(index, slot.generation);
}

void DeviceManager::ReleaseSlot(std::size_t index) {
  HandleSlot& slot = slots_[index];
  slot.used = false;
  slot.port.reset();
  slot.open = nullptr;
  slot.closer = Closer::None;
  slot.closeRequested = false;
  slot.generation = (slot.generation + 1) & kGenerationMask;
  if (slot.generation == 0) slot.generation = 1;
  freeSlots_.push_back(index);
}

bool DeviceManager::PortCallsRunning(const Port& port) const {
  for (const HandleSlot& slot : slots_) {
    if (!slot.used || slot.port.get() != &port) continue;
    if (slot.closer == Closer::Close) return true;  // a close under way finishes first
    if (slot.closer == Closer::Deactivation && slot.calls != 0) return true;
  }
  return false;
}

}  // namespace devmgr
