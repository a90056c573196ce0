/*
 * Passes each line to the installed sink, or to stderr when there is none, with one mutex guarding
 * both use and replacement.
 */
#include "machine/machine_log.h"

#include <cstdio>
#include <mutex>

namespace machine {
namespace {

std::mutex& SinkMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

LogSink& Sink() {
  static LogSink* const sink = new LogSink;
  return *sink;
}

}  // namespace

void LogLine(const std::string& line) {
  // The sink runs under this lock, so it must not call LogLine or SetLogSink itself.
  std::lock_guard<std::mutex> hold(SinkMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fprintf(stderr, "comhost: %s\n", line.c_str());
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> hold(SinkMutex());
  LogSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

}  // namespace machine
