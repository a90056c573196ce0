/*
 * Builds and tears down the page that the driver shares with its interrupt handler, and holds the
 * basic queue operations on it. Setup gathers everything the handler needs, writes it into the
 * block's header, lays out the two queues, and only then loads the handler and offers it the
 * block. A failed step returns at once and leaves the cleanup to the destructor. Afterwards the
 * handler fills the receive queue, which peek and pop empty, and drains the transmit queue, which
 * push fills.
 */
#include "driver/device/scoped_lock.h"
#include "driver/sharedisr/shared_isr_uart16550.h"
#include "platform/devkit.h"
#include "platform/kernel.h"
#include "platform/resource_info.h"

namespace {

constexpr DWORD kMinIrq = 1;
constexpr DWORD kMaxIrq = 254;

// The description's names are UTF-16 and need not end within their 64
// units; the loader takes terminated wide text.
struct HandlerName {
  // One unit longer than the source, so a name that uses all 64 units still gets its terminator in
  // text[64].
  wchar_t text[kDeviceNameChars + 1];
  explicit HandlerName(const WCHAR16 (&name)[kDeviceNameChars]) {
    for (DWORD i = 0; i < kDeviceNameChars; ++i) text[i] = static_cast<wchar_t>(name[i]);
    text[kDeviceNameChars] = L'\0';
  }
  bool IsEmpty() const { return text[0] == L'\0'; }
};

}  // namespace

// The null pointers let the destructor run after a Setup that stopped at any step, as it tests the
// handler and the block before releasing them.
SharedIsrUart16550::SharedIsrUart16550(LPCWSTR activePath, PortContext* coreContext, HwBinding* binding)
    : Uart16550(activePath, coreContext, binding),
      staticRegBase(0),
      sharedBlock(nullptr),
      txQueue(nullptr),
      rxQueue(nullptr),
      isrHandle(nullptr) {}

BOOL SharedIsrUart16550::Setup() {
  DDKISRINFO interruptInfo{};
  interruptInfo.cbSize = sizeof(interruptInfo);
  if (deviceKey.ReadInterruptInfo(&interruptInfo) != 0) return FALSE;

  if (!Uart16550::Setup()) return FALSE;

  const HandlerName library(interruptInfo.szIsrDll);
  const HandlerName entry(interruptInfo.szIsrHandler);
  if (interruptInfo.dwIrq < kMinIrq || interruptInfo.dwIrq > kMaxIrq) return FALSE;
  if (library.IsEmpty() || entry.IsEmpty()) return FALSE;

  // Comes after the base Setup, which reads the configured value, and before TriggerLevel is
  // stored in the header. A configured 2 becomes 4, which selects the four-byte trigger.
  if (waterMarker < kMinSharedIsrWaterMarker) waterMarker = kMinSharedIsrWaterMarker;

  DWORD intrDoneInIsr = 0;
  // Without the value the handler is taken not to acknowledge, so RunLoop does it after each
  // wake-up.
  if (!deviceKey.QueryValue(kIntrDoneInIsrValue, &intrDoneInIsr, sizeof(intrDoneInIsr))) intrDoneInIsr = 0;

  const DWORD blockSize = kernel::GetPageSize();
  // A failed allocation is noticed after the window checks, below.
  sharedBlock = kernel::AllocateUncachedMemory(blockSize);

  DEVICE_WINDOW window{};
  DWORD busNumber = 0;
  DWORD interfaceType = 0;
  if (!ReadRegisterWindow(&window, &busNumber, &interfaceType)) return FALSE;

  // Bus number 0, not the description's: the static translation is the
  // platform's view for interrupt time.
  DWORD addressSpace = 1;
  ULONGLONG translated = 0;
  // The address space goes in as 1 and may come back changed; the header gets the value left here,
  // together with the translated base.
  if (!devkit::TranslateBusAddressStatic(interfaceType, 0, ULONGLONG{window.dwBase}, window.dwLen, &addressSpace,
                                         &translated)) {
    return FALSE;
  }
  // The block carries a 32-bit base; a wider one would send the handler to
  // the wrong registers.
  if (translated > 0xFFFFFFFFu) return FALSE;
  staticRegBase = static_cast<std::uint32_t>(translated);

  if (sharedBlock == nullptr || blockSize < kMinSharedIsrBlockBytes) return FALSE;

  SharedIsrBlock* header = SharedBlock();
  header->blockAddress = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(sharedBlock));
  header->sysIntr = static_cast<DWORD>(sysIntr);
  header->intrDoneInIsr = intrDoneInIsr;
  header->staticRegBase = staticRegBase;
  header->addressSpace = addressSpace;
  header->waterMarkLevel = TriggerLevel();
  header->regStride = regStride;
  header->receiveHeld = 0;
  // Must precede the two QueueAt calls, which use the offsets in the header.
  LayOutSharedIsrQueues(sharedBlock, blockSize);
  rxQueue = QueueAt(sharedBlock, header->rxQueueOffset);
  txQueue = QueueAt(sharedBlock, header->txQueueOffset);

  // Loaded last, when the header and both queues are complete.
  isrHandle = kernel::LoadInterruptHandler(library.text, entry.text, interruptInfo.dwIrq);
  if (isrHandle == nullptr) return FALSE;

  if (kernel::SendInterruptHandlerRequest(isrHandle, kIsrRequestAcceptBlock, sharedBlock, blockSize, nullptr, 0,
                                          nullptr)) {
    return TRUE;
  }
  // Sent while the page still exists; the destructor later unloads the handler and then frees the
  // page.
  kernel::SendInterruptHandlerRequest(isrHandle, kIsrRequestAbandonBlock, sharedBlock, kSharedIsrHeaderBytes,
                                      nullptr, 0, nullptr);
  return FALSE;
}

SharedIsrUart16550::~SharedIsrUart16550() {
  // No dispatch may run from here on: both run the data paths on the block.
  StopResumeReporter();
  StopInterruptThread();
  if (isrHandle != nullptr) kernel::UnloadInterruptHandler(isrHandle);
  isrHandle = nullptr;
  // Both queues lie inside the block, so their pointers are dropped before the page goes.
  rxQueue = nullptr;
  txQueue = nullptr;
  if (sharedBlock != nullptr) kernel::ReleaseUncachedMemory(sharedBlock);
  sharedBlock = nullptr;
}

BOOL SharedIsrUart16550::PeekRxQueue(BYTE* iir, BYTE* data) {
  if (rxQueue == nullptr) return FALSE;
  const DWORD entryCount = rxQueue->entryCount;
  const DWORD readIndex = LoadQueueIndex(&rxQueue->readIndex);
  // The handler may move this index right after the load; the newer entry is then simply found by
  // the next peek.
  const DWORD writeIndex = LoadQueueIndex(&rxQueue->writeIndex);
  if (QueueUsed(writeIndex, readIndex, entryCount) == 0) return FALSE;
  const BYTE* entry = QueueEntries(rxQueue) + readIndex * kRxEntryBytes;
  if (iir != nullptr) *iir = entry[0];
  if (data != nullptr) *data = entry[1];
  return TRUE;
}

BOOL SharedIsrUart16550::PopRxQueue(BYTE* iir, BYTE* data) {
  // Keeps the copy and the index step together against other driver threads. The lock is
  // recursive, so DrainReceiver can call this while holding it.
  ScopedLock hold(&deviceLock);
  if (!PeekRxQueue(iir, data)) return FALSE;
  // Moved only after the entry is copied, because the step gives the slot back to the handler.
  StoreQueueIndex(&rxQueue->readIndex, QueueAdvance(LoadQueueIndex(&rxQueue->readIndex), rxQueue->entryCount));
  return TRUE;
}

BOOL SharedIsrUart16550::PushTxQueue(BYTE byte) {
  if (txQueue == nullptr) return FALSE;
  const DWORD entryCount = txQueue->entryCount;
  const DWORD writeIndex = LoadQueueIndex(&txQueue->writeIndex);
  const DWORD readIndex = LoadQueueIndex(&txQueue->readIndex);
  // With 16 entries, a push is refused once 14 bytes wait.
  if (QueueFree(writeIndex, readIndex, entryCount) <= 2) return FALSE;
  QueueEntries(txQueue)[writeIndex] = byte;  // stored before the index moves past it
  StoreQueueIndex(&txQueue->writeIndex, QueueAdvance(writeIndex, entryCount));
  return TRUE;
}
