// Records one port into files until destroyed: a traffic trace
// (traffic_trace.h) and/or a value-change dump (vcd_trace.h). While it runs,
// a thread of its own brings the model up to the present every
// kFlushPeriod and writes what can no longer change, so that the files
// follow the port as it goes (tail -f); the rest is written when it stops.
#pragma once

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/uart16550/line_observer.h"
#include "machine/uart16550/line_recorder.h"
#include "machine/uart16550/uart16550_model.h"
#include "machine/machine_lock.h"

namespace machine::uart16550 {

class PortRecording {
 public:
  static constexpr std::chrono::milliseconds kFlushPeriod{250};

  enum class Kind { kTrace, kVcd };
  struct Target {
    Kind kind = Kind::kTrace;
    std::string path;
  };

  // Null with *error (naming the file and why) when a file cannot be
  // created; nothing is attached then.
  static std::unique_ptr<PortRecording> Start(Uart16550Model& model, const std::string& port,
                                              const std::vector<Target>& targets, std::string* error);
  // Detaches from the model, writes the rest and closes the files.
  ~PortRecording();
  PortRecording(const PortRecording&) = delete;
  PortRecording& operator=(const PortRecording&) = delete;

 private:
  explicit PortRecording(Uart16550Model& model) : model_(model) {}
  void Run();
  // Everything older than this has been told to the recorders.
  TimePoint Settled();

  Uart16550Model& model_;
  std::vector<std::unique_ptr<std::ofstream>> files_;
  std::vector<std::unique_ptr<LineRecorder>> recorders_;
  std::unique_ptr<ObserverFanOut> fanOut_;
  MachineMutex mutex_{LockRank::kObserver};
  std::condition_variable_any wake_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace machine::uart16550
