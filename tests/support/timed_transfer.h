// One timed one-way transfer through the application API, as the benches
// measure it: the whole buffer written at once while a thread reads it at the
// far end and compares each byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/comm_api.h"

namespace test_support {

struct TimedTransfer {
  std::size_t received = 0;
  bool intact = true;
  double seconds = 0;
};

// The reader stops once every byte arrived or after 20 reads in a row found
// nothing (the port's read timeouts say how long each waits).
inline TimedTransfer TimeTransfer(HANDLE from, HANDLE to, const std::vector<BYTE>& data) {
  TimedTransfer result;
  const std::size_t bytes = data.size();
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<BYTE> chunk(8192);
    int idle = 0;
    while (result.received < bytes && idle < 20) {
      DWORD n = 0;
      if (!ReadFile(to, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) break;
      idle = n == 0 ? idle + 1 : 0;
      for (DWORD i = 0; i < n && result.received + i < bytes; ++i) {
        result.intact &= chunk[i] == data[result.received + i];
      }
      result.received += n;
    }
  });
  DWORD written = 0;
  WriteFile(from, data.data(), static_cast<DWORD>(bytes), &written, nullptr);
  reader.join();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// "intact", or "LOST" with the receiving end's errors (ClearCommError, which
// clears them; a caller counting bus accesses reads its counts first).
inline std::string Verdict(const TimedTransfer& transfer, std::size_t bytes, HANDLE to) {
  DWORD errors = 0;
  ClearCommError(to, &errors, nullptr);
  if (transfer.intact && transfer.received == bytes) return "intact";
  char text[32];
  std::snprintf(text, sizeof text, "LOST (errors 0x%X)", static_cast<unsigned>(errors));
  return text;
}

}  // namespace test_support
