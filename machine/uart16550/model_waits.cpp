// Bounded waits on a model's observable state, for tests that must wait for
// what they check instead of sleeping. Both look again every millisecond
// through the public control API, so they add nothing to the model's paths.
#include <thread>

#include "machine/uart16550/uart16550_model.h"

namespace machine::uart16550 {
namespace {

template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool Uart16550Model::WaitTransmitted(std::uint64_t count, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Counters().transmitted >= count; }, timeout);
}

bool Uart16550Model::WaitRegisters(const std::function<bool(const RegisterPeek&)>& condition,
                                   std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return condition(Peek()); }, timeout);
}

}  // namespace machine::uart16550
