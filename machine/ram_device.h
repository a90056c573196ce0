// Plain memory on the bus: bytes that read back as written.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "machine/bus_device.h"
#include "machine/machine_lock.h"

namespace machine {

class RamDevice : public BusDevice {
 public:
  explicit RamDevice(std::size_t size, std::uint8_t fill = 0) : bytes_(size, fill) {}

  std::uint8_t Read(std::uint64_t offset) override;
  void Write(std::uint64_t offset, std::uint8_t value) override;

 private:
  MachineMutex mutex_{LockRank::kModel};
  std::vector<std::uint8_t> bytes_;  // guarded by mutex_
};

}  // namespace machine
