/*
 * Runs a call directly when fibers are off or the caller is already in one, otherwise on the
 * machine thread, recording it first either way.
 */
#include "machine/fibers.h"
#include "machine/run_trace.h"
#include "platform/host/host_kernel.h"
#include "platform/kernel.h"

namespace host {
namespace {

constexpr int kApplicationPriority = 251;  // the platform's default

}  // namespace

void RunApplicationCall(DWORD code, DWORD detail, const std::function<void()>& call) {
  if (!machine::FibersOn() || machine::fibers::InFiber()) {
    machine::run_trace::RecordCall(code, detail);
    call();
    return;
  }
  // The last error is carried there and back, so the call seems to run on the caller's thread.
  DWORD error = kernel::GetLastError();
  machine::fibers::RunOnMachineThread(
      [&] {
        kernel::SetLastError(error);
        machine::run_trace::RecordCall(code, detail);
        call();
        error = kernel::GetLastError();
      },
      kApplicationPriority);
  kernel::SetLastError(error);
}

}  // namespace host
