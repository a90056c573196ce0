// What a server of a port's application side reports about its traffic.
#pragma once

#include <cstdint>

namespace gateway {

struct ServerStats {
  uint64_t bytesToPort = 0;    // client data written to the port
  uint64_t bytesFromPort = 0;  // port data passed on to the client
  bool clientConnected = false;
  uint64_t clientsServed = 0;  // clients whose session began (refused ones not counted)
};

}  // namespace gateway
