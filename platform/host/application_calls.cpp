#include "machine/fibers.h"
#include "platform/host/host_kernel.h"
#include "platform/kernel.h"

namespace host {
namespace {

constexpr int kApplicationPriority = 251;  // the platform's default

}  // namespace

void RunApplicationCall(const std::function<void()>& call) {
  if (!machine::FibersOn() || machine::fibers::InFiber()) {
    call();
    return;
  }
  DWORD error = kernel::GetLastError();
  machine::fibers::RunOnMachineThread(
      [&] {
        kernel::SetLastError(error);
        call();
        error = kernel::GetLastError();
      },
      kApplicationPriority);
  kernel::SetLastError(error);
}

}  // namespace host
