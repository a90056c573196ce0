#include "machine/service_thread.h"

#include <system_error>

#include "machine/machine_lock.h"

namespace machine {

ServiceThread::~ServiceThread() {
  if (Started()) Join();
}

bool ServiceThread::Start(std::string name, std::function<void()> body, std::string* error) {
  auto ended = std::make_shared<Ended>();
  auto run = [ended, body = std::move(body)] {
    body();
    std::lock_guard<std::mutex> lock(ended->mutex);
    ended->ended = true;
    ended->condition.notify_all();
  };
  if (FibersOn()) {
    ended_ = ended;
    // The fiber may start at once on the machine thread, and it asks
    // IsFiber and IsCurrent from its first step: the run token keeps the
    // machine thread off until the fiber is known here.
    static MachineMutex starting{LockRank::kService};
    std::lock_guard<MachineMutex> hold(starting);
    fiber_ = fibers::Spawn(std::move(name), fibers::kServicePriority, std::move(run), true);
    return true;
  }
  record_ = clock::NewThread(name, clock::ThreadRole::kService);
  try {
    thread_ = std::thread([record = record_, run = std::move(run)]() mutable {
      clock::AdoptThread(std::move(record));
      run();
    });
  } catch (const std::system_error& failure) {
    // The clock must not wait for a thread that never came.
    clock::Abandon(*record_);
    record_ = nullptr;
    *error = "cannot start the " + name + " thread: " + failure.what();
    return false;
  } catch (...) {
    clock::Abandon(*record_);
    record_ = nullptr;
    throw;  // no memory: as anywhere else
  }
  ended_ = ended;
  return true;
}

void ServiceThread::Join() {
  if (!Started() || IsCurrent()) return;
  {
    std::unique_lock<std::mutex> lock(ended_->mutex);
    ended_->condition.wait(lock, [&] { return ended_->ended; });
  }
  if (thread_.joinable()) thread_.join();
}

bool ServiceThread::IsCurrent() const {
  if (fiber_) return fibers::Current() == fiber_.get();
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void ServiceThread::Wake() {
  if (fiber_) {
    fibers::Unpark(*fiber_);
  } else if (record_ && VirtualClockOn()) {
    clock::Unpark(*record_);
  }
}

}  // namespace machine
