/*
 * Serves reads and writes from one byte vector under its mutex; past the end, reads answer 0xFF
 * and writes are dropped.
 */
#include "machine/ram_device.h"

namespace machine {

std::uint8_t RamDevice::Read(std::uint64_t offset) {
  std::lock_guard<MachineMutex> hold(mutex_);
  return offset < bytes_.size() ? bytes_[offset] : 0xFF;
}

void RamDevice::Write(std::uint64_t offset, std::uint8_t value) {
  std::lock_guard<MachineMutex> hold(mutex_);
  if (offset < bytes_.size()) bytes_[offset] = value;
}

}  // namespace machine
