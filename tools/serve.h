// `comhost serve`: builds the host, serves each port's application side
// (RFC 2217 or a pty front end), prints how to reach every port and runs in
// the foreground until SIGINT or SIGTERM.
#pragma once

#include "tools/serve_plan.h"

namespace tools {

constexpr int kServeStopped = 0;  // stopped by a signal
constexpr int kServeRefused = 2;  // bad option or configuration, or a port in use
constexpr double kShortestStatsPeriod = 0.01;  // seconds: a hundred reports a second at most
constexpr double kLongestStatsPeriod = 86400;

// Answers the process exit code. On a refusal it prints one line naming the
// problem and leaves nothing running.
int RunServe(const ServeRequest& request);

}  // namespace tools
