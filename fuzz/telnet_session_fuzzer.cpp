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
#include "tools/host_system.h"

namespace {

const char kRegistry[] =
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial1]\n"
    "\"Prefix\"=\"COM\"\n\"Index\"=dword:1\n\"DeviceArrayIndex\"=dword:1\n"
    "\"IoBase\"=dword:3F8\n\"Irq\"=dword:4\n\"SysIntr\"=dword:14\n"
    "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1]\n\"Line\"=\"loopback\"\n\"Paced\"=dword:0\n";

struct LivePort {
  LivePort() {
    std::string error;
    system = tools::HostSystem::FromRegistryText(kRegistry, &error);
    if (system == nullptr) __builtin_trap();
    handle = CreateFile(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) __builtin_trap();
    port = std::make_unique<gateway::CommApiPort>(handle);
  }
  std::unique_ptr<tools::HostSystem> system;
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::unique_ptr<gateway::CommApiPort> port;
};

LivePort& Port() {
  static LivePort* live = new LivePort;  // lives as long as the process
  return *live;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  LivePort& live = Port();
  std::size_t toClient = 0, toPort = 0;
  gateway::Rfc2217Session session(
      *live.port, [&](const std::uint8_t*, std::size_t n) { toClient += n; return true; },
      [&](const std::uint8_t*, std::size_t n) { toPort += n; }, [] { return std::uint8_t{0x30}; }, "fuzz");
  session.Begin();
  const std::size_t split = size > 1 ? 1 + data[0] % (size - 1) : 1;
  if (session.FromClient(data + 1, split - 1)) session.FromClient(data + split, size - split);
  const std::uint8_t reply[] = {'o', 'k', 0xFF};
  session.FromPort(reply, sizeof reply);
  if (toPort > size) __builtin_trap();  // the port gets no more than the client sent
  PurgeComm(live.handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  return 0;
}
