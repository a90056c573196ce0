// The forwarders of the hardware table. They add no locking of their own
// beyond the brief deviceLock around the read of the device's DCB copy: each
// runs on its caller's thread and the device's methods lock what they touch.
#include <atomic>
#include <cstring>

#include "driver/binding/hw_binding.h"
#include "driver/device/port_device.h"
#include "driver/device/scoped_lock.h"
#include "platform/kernel.h"

namespace {

constexpr DWORD kAllBits = 0xFFFFFFFFu;

// The cast is unchecked: `hw` must be the very pointer HwCreate returned, and the forwarders test
// it for null before they use the result.
PortDevice* Device(void* hw) { return static_cast<PortDevice*>(hw); }

// Takes charge of a non-null binding whatever the outcome: on failure it is freed here, so the
// caller must not touch or free it after a null result. On success HwDestroy frees the binding the
// device holds.
void* HwCreate(LPCWSTR activePath, PortContext* port, HwBinding* binding) {
  if (binding == nullptr) return nullptr;
  // The index is taken out and the field reset before the device is built, so the factory gets it
  // as an argument and finds 0 in the binding.
  DWORD deviceIndex = binding->deviceIndex;
  binding->deviceIndex = 0;
  PortDevice* device = CreatePortDevice(activePath, port, binding, deviceIndex);
  if (device == nullptr) {
    kernel::DeleteObject(binding);
    return nullptr;
  }
  return device;
}

BOOL HwStart(void* hw) {
  if (hw != nullptr) Device(hw)->Start();
  return TRUE;
}

BOOL HwDestroy(void* hw) {
  if (hw == nullptr) return FALSE;
  // Read before the device goes, because the pointer lives in the device's storage. The binding is
  // freed last, so it is still there while the device's destructor runs.
  HwBinding* binding = Device(hw)->binding;
  DestroyPortDevice(Device(hw));
  kernel::DeleteObject(binding);
  return TRUE;
}

BOOL HwOpenPort(void* hw) { return hw != nullptr ? Device(hw)->OpenDevice() : FALSE; }

BOOL HwClosePort(void* hw) { return hw != nullptr ? Device(hw)->CloseDevice() : FALSE; }

DWORD HwTakeInterrupts(void* hw) { return hw != nullptr ? Device(hw)->TakePendingInterrupts() : 0; }

// Without a device the result is 0 and *count keeps the caller's value, so a caller must not take
// *count as a number of bytes received in that case.
DWORD HwReceive(void* hw, BYTE* buffer, DWORD* count) {
  return hw != nullptr ? Device(hw)->DrainReceiver(buffer, count) : 0;
}

void HwTransmit(void* hw, const BYTE* buffer, DWORD* count) {
  if (hw != nullptr) Device(hw)->FillTransmitter(buffer, count);
}

void HwModemEvent(void* hw) {
  if (hw != nullptr) Device(hw)->HandleModemChange();
}

void HwLineEvent(void* hw) {
  if (hw != nullptr) Device(hw)->HandleLineStatus();
}

DWORD HwRxBufferBytes(void* hw) { return hw != nullptr ? Device(hw)->RxBufferBytes() : 0; }

DWORD HwSuspend(void* hw) { return hw != nullptr ? Device(hw)->SystemSuspend() : 0; }

DWORD HwResume(void* hw) { return hw != nullptr ? Device(hw)->SystemResume() : 0; }

void HwDtrOff(void* hw) {
  if (hw != nullptr) Device(hw)->DriveDtr(FALSE);
}

void HwDtrOn(void* hw) {
  if (hw != nullptr) Device(hw)->DriveDtr(TRUE);
}

void HwRtsOff(void* hw) {
  if (hw != nullptr) Device(hw)->DriveRts(FALSE);
}

void HwRtsOn(void* hw) {
  if (hw != nullptr) Device(hw)->DriveRts(TRUE);
}

// Answers TRUE with or without a device, so the result does not tell whether the mode or the rate
// was applied. The interface mode is switched before the rate is programmed.
BOOL HwInfraredOn(void* hw, DWORD baudRate) {
  if (hw == nullptr) return TRUE;
  Device(hw)->SetInterfaceMode(TRUE, FALSE);
  Device(hw)->ProgramBaudRate(baudRate, TRUE);
  return TRUE;
}

BOOL HwInfraredOff(void* hw) {
  if (hw != nullptr) Device(hw)->SetInterfaceMode(FALSE, TRUE);
  return TRUE;
}

void HwBreakOff(void* hw) {
  if (hw != nullptr) Device(hw)->DriveBreak(FALSE);
}

void HwBreakOn(void* hw) {
  if (hw != nullptr) Device(hw)->DriveBreak(TRUE);
}

BOOL HwSendNow(void* hw, BYTE character) { return hw != nullptr ? Device(hw)->SendByteNow(character) : TRUE; }

// Leaves the COMSTAT flag bits it does not own as the caller set them.
DWORD HwLineState(void* hw, COMSTAT* status) {
  // All bits set stands for "no state could be read"; *status is then left untouched.
  if (hw == nullptr || status == nullptr) return kAllBits;
  PortDevice* device = Device(hw);
  DCB applied;
  {
    // Held for the copy alone, so that both flow-control flags below come from one state of the
    // DCB even if another thread changes the settings meanwhile.
    ScopedLock lock(&device->deviceLock);
    applied = device->dcb;
  }
  // A hold needs both the flow-control setting and a low line: with fOutxCtsFlow 1 and CTS low the
  // flag is 1, with fOutxCtsFlow 0 it is 0 and the line is not even read. DSR follows the same
  // rule.
  status->fCtsHold = (applied.fOutxCtsFlow && device->CtsIsLow()) ? 1 : 0;
  // Both queue counts are overwritten with 0, so a caller with counts of its own has to store them
  // after this call.
  status->cbInQue = 0;
  status->cbOutQue = 0;
  status->fDsrHold = (applied.fOutxDsrFlow && device->DsrIsLow()) ? 1 : 0;
  return device->GetAndClearLineErrors();
}

void HwResetPort(void* hw) {
  if (hw != nullptr) Device(hw)->ResetDevice();
}

void HwModemLines(void* hw, DWORD* modemStatus) {
  // When either pointer is null nothing is stored, and with no result to tell of it the caller
  // should set *modemStatus beforehand.
  if (hw != nullptr && modemStatus != nullptr) *modemStatus = Device(hw)->ReadModemLines();
}

void HwProperties(void* hw, COMMPROP* properties) {
  if (hw != nullptr && properties != nullptr) std::memcpy(properties, &Device(hw)->commProp, sizeof(COMMPROP));
}

BOOL HwDiscard(void* hw, DWORD purgeFlags) { return hw != nullptr ? Device(hw)->DiscardData(purgeFlags) : FALSE; }

BOOL HwLineSettings(void* hw, DCB* dcb) {
  return (hw != nullptr && dcb != nullptr) ? Device(hw)->UpdateLineSettings(dcb) : FALSE;
}

// Accepts any timeouts without passing them to the device.
BOOL HwTimeouts(void*, COMMTIMEOUTS*) { return TRUE; }

BOOL HwControl(void* hw, DWORD code, BYTE* input, DWORD inputSize, BYTE* output, DWORD outputSize,
               DWORD* bytesReturned) {
  if (hw == nullptr) return FALSE;
  return Device(hw)->HandleControl(code, input, inputSize, output, outputSize, bytesReturned);
}

// Filled by name: entries of one signature (DTR, RTS and break off and on)
// cannot change places unnoticed.
constexpr HwFunctionTable MakePortDeviceFunctions() {
  // The braces set every entry to null first, so a field added to the table stays null until it is
  // assigned here.
  HwFunctionTable table{};
  table.HwCreate = HwCreate;
  table.HwStart = HwStart;
  table.HwDestroy = HwDestroy;
  table.HwOpenPort = HwOpenPort;
  table.HwClosePort = HwClosePort;
  table.HwTakeInterrupts = HwTakeInterrupts;
  table.HwReceive = HwReceive;
  table.HwTransmit = HwTransmit;
  table.HwModemEvent = HwModemEvent;
  table.HwLineEvent = HwLineEvent;
  table.HwRxBufferBytes = HwRxBufferBytes;
  table.HwSuspend = HwSuspend;
  table.HwResume = HwResume;
  table.HwDtrOff = HwDtrOff;
  table.HwDtrOn = HwDtrOn;
  table.HwRtsOff = HwRtsOff;
  table.HwRtsOn = HwRtsOn;
  table.HwInfraredOn = HwInfraredOn;
  table.HwInfraredOff = HwInfraredOff;
  table.HwBreakOff = HwBreakOff;
  table.HwBreakOn = HwBreakOn;
  table.HwSendNow = HwSendNow;
  table.HwLineState = HwLineState;
  table.HwResetPort = HwResetPort;
  table.HwModemLines = HwModemLines;
  table.HwProperties = HwProperties;
  table.HwDiscard = HwDiscard;
  table.HwLineSettings = HwLineSettings;
  table.HwTimeouts = HwTimeouts;
  table.HwControl = HwControl;
  return table;
}

}  // namespace

// The header's extern declaration gives this constant external linkage, which constexpr alone
// would not. It is built at compile time, so it is ready before any static initialiser runs.
constexpr HwFunctionTable kPortDeviceFunctions = MakePortDeviceFunctions();

namespace {

std::atomic<HwTableWrapper> tableWrapper{nullptr};

}  // namespace

void SetHwTableWrapper(HwTableWrapper wrapper) { tableWrapper.store(wrapper); }

HwBinding* CreateHwBinding(DWORD deviceIndex) {
  HwBinding* binding = kernel::NewObject<HwBinding>();
  if (binding == nullptr) return nullptr;
  binding->deviceIndex = deviceIndex;
  const HwTableWrapper wrapper = tableWrapper.load();
  binding->table = wrapper != nullptr ? wrapper(&kPortDeviceFunctions) : &kPortDeviceFunctions;
  return binding;
}
