#include "machine/access_recorder.h"

namespace machine {

std::ostream& operator<<(std::ostream& out, const BusAccess& access) {
  out << (access.space == BusSpace::Io ? "io " : "mem ") << (access.write ? "write " : "read ") << std::hex
      << "0x" << access.address << " = 0x" << static_cast<unsigned>(access.value) << std::dec;
  return out;
}

namespace {
std::size_t Index(BusSpace space) { return space == BusSpace::Io ? 0 : 1; }
}  // namespace

void AccessRecorder::Record(const BusAccess& access) {
  std::lock_guard<std::mutex> hold(mutex_);
  AccessCounts& at = counts_[Key{access.space, access.address}];
  AccessCounts& total = totals_[Index(access.space)];
  if (access.write) {
    ++at.writes;
    ++total.writes;
  } else {
    ++at.reads;
    ++total.reads;
  }
  if (tracing_) trace_.push_back(access);
}

AccessCounts AccessRecorder::CountsAt(BusSpace space, std::uint64_t address) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = counts_.find(Key{space, address});
  return found == counts_.end() ? AccessCounts{} : found->second;
}

AccessCounts AccessRecorder::TotalCounts(BusSpace space) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return totals_[Index(space)];
}

void AccessRecorder::ResetCounts() {
  std::lock_guard<std::mutex> hold(mutex_);
  counts_.clear();
  totals_[0] = totals_[1] = AccessCounts{};
}

void AccessRecorder::StartTrace() {
  std::lock_guard<std::mutex> hold(mutex_);
  trace_.clear();
  tracing_ = true;
}

std::vector<BusAccess> AccessRecorder::StopTrace() {
  std::lock_guard<std::mutex> hold(mutex_);
  tracing_ = false;
  std::vector<BusAccess> taken;
  taken.swap(trace_);
  return taken;
}

std::vector<BusAccess> AccessRecorder::TraceSoFar() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return trace_;
}

}  // namespace machine
