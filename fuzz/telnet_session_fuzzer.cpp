// The gateway's whole input surface: raw client bytes into a Telnet session
// whose com-port commands reach a live port through the application API.
// The input is split once (its first byte says where), so that sequences
// cut across two reads are exercised too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "devmgr/comm_api.h"
#include "gateway/comm_api_port.h"
#include "gateway/rfc2217_session.h"
#include "fuzz/live_port.h"

namespace {

gateway::CommApiPort& ComPort() {
  static gateway::CommApiPort* port = new gateway::CommApiPort(fuzz::Com1().handle);
  return *port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  HANDLE handle = fuzz::Com1().handle;
  std::size_t toClient = 0, toPort = 0;
  gateway::Rfc2217Session session(
      ComPort(), [&](const std::uint8_t*, std::size_t n) { toClient += n; return true; },
      [&](const std::uint8_t*, std::size_t n) { toPort += n; }, [] { return std::uint8_t{0x30}; }, "fuzz");
  session.Begin();
  const std::size_t split = size > 1 ? 1 + data[0] % (size - 1) : 1;
  if (session.FromClient(data + 1, split - 1)) session.FromClient(data + split, size - split);
  const std::uint8_t reply[] = {'o', 'k', 0xFF};
  session.FromPort(reply, sizeof reply);
  if (toPort > size) __builtin_trap();  // the port gets no more than the client sent
  PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  return 0;
}
