#include "driver/binding/hw_binding.h"
#include "driver/device/port_device.h"
#include "driver/sharedisr/shared_isr_uart16550.h"
#include "driver/uart16550/uart16550.h"
#include "platform/kernel.h"

namespace {

// A device whose Setup failed is destroyed here; its destructor releases
// whatever Setup made.
template <class Device>
PortDevice* MakeDevice(LPCWSTR activePath, PortContext* port, HwBinding* binding) {
  Device* device = kernel::NewObject<Device>(activePath, port, binding);
  if (device == nullptr) return nullptr;
  if (!device->Setup()) {
    kernel::DeleteObject(device);
    return nullptr;
  }
  return device;
}

}  // namespace

PortDevice* CreatePortDevice(LPCWSTR activePath, PortContext* port, HwBinding* binding, DWORD deviceIndex) {
  if (deviceIndex == 0) {
    PortDevice* shared = MakeDevice<SharedIsrUart16550>(activePath, port, binding);
    if (shared != nullptr) return shared;
  }
  return MakeDevice<Uart16550>(activePath, port, binding);
}

void DestroyPortDevice(PortDevice* device) {
  if (device == nullptr) return;
  // The storage starts at the most derived object, which need not be where
  // its PortDevice part is.
  void* storage = dynamic_cast<void*>(device);
  device->~PortDevice();
  kernel::FreeObjectStorage(storage);
}
