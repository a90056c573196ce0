// The machine's own log: one line per event a user should know of (a thread
// class refused, a line masked because it never stops). Lines go to stderr
// unless a sink is installed (a test, a host that keeps its own log).
#pragma once

#include <functional>
#include <string>

namespace machine {

using LogSink = std::function<void(const std::string& line)>;

void LogLine(const std::string& line);
// An empty sink restores stderr. Answers the sink it replaced.
LogSink SetLogSink(LogSink sink);

}  // namespace machine
