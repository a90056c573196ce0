/*
 * Formats messages and writes them straight to the stderr descriptor, unbuffered; refusals and the
 * machine's log share that one path.
 */
#include "tools/user_messages.h"

#include <unistd.h>

#include <cerrno>

#include "machine/machine_log.h"
#include "tools/serve.h"

namespace tools {

void TellUser(const std::string& line) {
  const std::string text = "comhost: " + line + "\n";
  std::size_t done = 0;
  // A write may be partial: if 30 of 50 bytes go out, the next pass sends the remaining 20.
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    // Must precede the n <= 0 test, or an interrupting signal would drop the message.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads stderr: nothing else to tell them by
    done += static_cast<std::size_t>(n);
  }
}

int Refuse(const std::string& problem) {
  TellUser(problem);
  return kServeRefused;
}

void RouteMachineLog() { machine::SetLogSink(TellUser); }

}  // namespace tools
