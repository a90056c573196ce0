// What a server of a port's application side reports about its traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace gateway {

// Line errors the port reported (ClearCommError), by kind: reports, not
// bytes (one report covers whatever was lost until the port was asked).
struct ErrorCounts {
  uint64_t overruns = 0;       // CE_OVERRUN: the chip's FIFO overflowed
  uint64_t ringOverflows = 0;  // CE_RXOVER: the driver's receive ring was full, bytes dropped
  uint64_t parityErrors = 0;
  uint64_t framingErrors = 0;
  uint64_t breaks = 0;
};

struct ServerStats {
  uint64_t bytesToPort = 0;    // client data written to the port
  uint64_t bytesFromPort = 0;  // port data passed on to the client
  bool clientConnected = false;
  uint64_t clientsServed = 0;  // clients whose session began (refused ones not counted)
  uint64_t clientsRefused = 0;
  std::string client;          // the connected client's address, when one is
  std::chrono::system_clock::time_point clientSince{};  // when it connected
  ErrorCounts errors;          // as the sessions took them from the port
};

}  // namespace gateway
