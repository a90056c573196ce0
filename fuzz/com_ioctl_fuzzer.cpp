// Control requests on a live port: any code, any lengths, buffers of those
// lengths or none. Each request answers TRUE or FALSE and the port stays
// usable. The input: code (4 bytes), input length (2), output length (2),
// flags (1: bit 0 null input, bit 1 null output, bit 2 null returned
// length), then the input bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devmgr/comm_api.h"
#include "fuzz/live_port.h"

namespace {

constexpr DWORD kWaitOnMask = 0x1B002C;  // waits for an event: would stall the run
constexpr DWORD kGetWaitMask = 0x1B0024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  DWORD code;
  std::uint16_t inLength, outLength;
  std::memcpy(&code, data, 4);
  std::memcpy(&inLength, data + 4, 2);
  std::memcpy(&outLength, data + 6, 2);
  const std::uint8_t flags = data[8];
  if (code == kWaitOnMask) code = kGetWaitMask;
  std::vector<std::uint8_t> in(data + 9, data + size);
  in.resize(inLength);
  std::vector<std::uint8_t> out(outLength, 0xA5);
  DWORD returned = 0xFFFFFFFF;
  fuzz::LivePort& port = fuzz::Com1();
  DeviceIoControl(port.handle, code, (flags & 1) ? nullptr : in.data(), inLength,
                  (flags & 2) ? nullptr : out.data(), outLength, (flags & 4) ? nullptr : &returned, nullptr);
  if (!(flags & 4) && returned != 0xFFFFFFFF && returned > outLength) __builtin_trap();
  // The port still answers a plain request.
  COMMTIMEOUTS timeouts{};
  DWORD n = 0;
  if (!DeviceIoControl(port.handle, 0x1B0040, nullptr, 0, &timeouts, sizeof timeouts, &n, nullptr) || n != sizeof timeouts) {
    __builtin_trap();
  }
  return 0;
}
