// A file of /proc read whole, for tests that look at threads and processes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace test_support {

// The text of a /proc file, empty when it cannot be read. The entry of a
// thread or process that ends between the open and the read fails the read
// (ESRCH); a standard stream would throw there, so plain reads are used.
inline std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace test_support
