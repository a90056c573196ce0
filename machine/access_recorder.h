// Counts every bus access per address (claimed or not) and, while tracing is
// on, keeps them in the order they completed, across both spaces.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "machine/bus_access.h"

namespace machine {

class AccessRecorder {
 public:
  // Takes only mutex_, a leaf lock: callable from inside any other lock.
  void Record(const BusAccess& access);

  AccessCounts CountsAt(BusSpace space, std::uint64_t address) const;
  AccessCounts TotalCounts(BusSpace space) const;
  void ResetCounts();

  // Starting a trace discards the previous one.
  void StartTrace();
  // Stops tracing and answers what was recorded since StartTrace.
  std::vector<BusAccess> StopTrace();
  // What has been recorded so far, tracing going on.
  std::vector<BusAccess> TraceSoFar() const;

 private:
  using Key = std::pair<BusSpace, std::uint64_t>;

  mutable std::mutex mutex_;
  std::map<Key, AccessCounts> counts_;  // guarded by mutex_
  AccessCounts totals_[2];              // guarded by mutex_; indexed by BusSpace
  bool tracing_ = false;                // guarded by mutex_
  std::vector<BusAccess> trace_;        // guarded by mutex_
};

}  // namespace machine
