// Runs a shell command of the test's own making (no outside input reaches
// it) and gives what it wrote.
#pragma once

#include <cstdio>
#include <string>

namespace test_support {

// The command's standard output and error, and its exit status (-1 when it
// could not start).
inline std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

}  // namespace test_support
