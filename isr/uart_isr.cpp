/*
 * Connects the platform's interrupt handler table to UartIsrService. Create makes the object, and
 * the platform's later calls bring it back as an untyped pointer, which the other functions cast
 * and forward to until Destroy frees it.
 */
#include "isr/uart_isr.h"

#include <new>

#include "platform/shared_isr_block.h"
#include "isr/uart_isr_service.h"
#include "platform/interrupt_handler.h"

namespace isr {
namespace {

// One instance per load; the IRQ is the driver's business.
void* Create(DWORD /*irq*/) { return new (std::nothrow) UartIsrService(); }

void Destroy(void* instance) { delete static_cast<UartIsrService*>(instance); }

// Neither request returns data, so the output arguments stay untouched and the answer is the BOOL
// alone; an unknown code gets FALSE.
BOOL Control(void* instance, DWORD code, void* input, DWORD inputSize, void* /*output*/, DWORD /*outputSize*/,
             DWORD* /*bytesReturned*/) {
  auto* service = static_cast<UartIsrService*>(instance);
  switch (code) {
    case kIsrRequestAcceptBlock:
      return service->Accept(input, inputSize);
    case kIsrRequestAbandonBlock:
      return service->Abandon(input, inputSize);
    default:
      return FALSE;
  }
}

DWORD Service(void* instance) { return static_cast<UartIsrService*>(instance)->Service(); }

}  // namespace

void RegisterUartHandler() {
  kernel::InterruptHandlerOps ops{};
  ops.create = &Create;
  ops.destroy = &Destroy;
  ops.control = &Control;
  ops.service = &Service;
  kernel::RegisterInterruptHandler(kLibraryName, kEntryName, ops);
}

}  // namespace isr
