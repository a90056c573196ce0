// What the servers tell their operator: one line per event, with the
// port's name in it, at a level. The sink decides where lines go and which
// levels are kept; it is called from the servers' threads, with none of
// their locks held, and must not block for long.
#pragma once

#include <functional>
#include <string>

namespace gateway {

enum class LogLevel { Error = 0, Warning = 1, Info = 2, Debug = 3 };

using LogSink = std::function<void(LogLevel level, const std::string& line)>;

inline void LogTo(const LogSink& sink, LogLevel level, const std::string& line) {
  if (sink) sink(level, line);
}

}  // namespace gateway
