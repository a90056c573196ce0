/*
 * Start gives each target a heap-allocated stream and a recorder writing to it, then hangs all
 * recorders on the model through one fan-out observer. The recorders are fed by the model's
 * notifications, while a thread periodically flushes what lies before the time that Settled
 * computes. The thread reads recorders_ without a lock, which works because the vector no longer
 * changes once the thread starts.
 */
#include "machine/uart16550/port_recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "machine/uart16550/traffic_trace.h"
#include "machine/uart16550/vcd_trace.h"

namespace machine::uart16550 {

std::unique_ptr<PortRecording> PortRecording::Start(Uart16550Model& model, const std::string& port,
                                                    const std::vector<Target>& targets, std::string* error) {
  std::unique_ptr<PortRecording> recording(new PortRecording(model));
  std::vector<LineObserver*> observers;
  for (const Target& target : targets) {
    auto file = std::make_unique<std::ofstream>(target.path, std::ios::out | std::ios::trunc);
    if (!*file) {
      *error = target.path + ": cannot be written: " + std::strerror(errno);
      return nullptr;
    }
    if (target.kind == Kind::kVcd) {
      recording->recorders_.push_back(std::make_unique<VcdTrace>(*file, port));
    } else {
      recording->recorders_.push_back(std::make_unique<TrafficTrace>(*file, port));
    }
    // The raw pointer stays valid as recorders_ grows, since the vector moves only the owning
    // pointers.
    observers.push_back(recording->recorders_.back().get());
    recording->files_.push_back(std::move(file));
  }
  recording->fanOut_ = std::make_unique<ObserverFanOut>(observers);
  model.SetObserver(recording->fanOut_.get());
  recording->thread_ = std::thread([raw = recording.get()] { raw->Run(); });
  return recording;
}

// The order matters: Run flushes outside the lock, so the thread is joined before Close; the
// observer is detached before the recorders close, and they close before the streams they write
// to.
PortRecording::~PortRecording() {
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  model_.SetObserver(nullptr);
  for (auto& recorder : recorders_) recorder->Close();
  for (auto& file : files_) file->close();
}

// The time is taken before Peek, so the model has been brought at least that far. With a longest
// character of 1 ms, the result is 3 ms before now.
TimePoint PortRecording::Settled() {
  const TimePoint now = model_.LineNow();
  model_.Peek();  // the wires told of every character complete by now
  Duration longest{0};
  for (auto& recorder : recorders_) longest = std::max(longest, recorder->LongestCharacter());
  // A character under way now started at most one character time ago; the
  // far end may have been a moment behind in telling its own.
  return now - 2 * longest - std::chrono::milliseconds(1);
}

void PortRecording::Run() {
  std::unique_lock<MachineMutex> lock(mutex_);
  // A timeout returns false and runs a flush; stop_ ends the loop without one, leaving the
  // remainder to Close in the destructor.
  while (!wake_.wait_for(lock, kFlushPeriod, [this] { return stop_; })) {
    lock.unlock();
    const TimePoint settled = Settled();
    for (auto& recorder : recorders_) recorder->FlushBefore(settled);
    lock.lock();
  }
}

}  // namespace machine::uart16550
