// The 16550's receive FIFO trigger levels, as constant data.
#pragma once

#include "platform/uart16550_registers.h"
#include "platform/types.h"

struct FifoTriggerRow {
  BYTE fcrBits;
  DWORD level;  // bytes; 0 for the one-byte trigger of row 0
};

inline constexpr FifoTriggerRow FifoTriggerTable[] = {
    {Fcr::kTrigger1, 0},
    {Fcr::kTrigger4, 4},
    {Fcr::kTrigger8, 8},
    {Fcr::kTrigger14, 14},
};

// The deepest row whose level is at most waterMarker; row 0 when none is.
constexpr const FifoTriggerRow& SelectFifoTrigger(DWORD waterMarker) {
  for (unsigned row = 3; row >= 1; --row) {
    if (FifoTriggerTable[row].level <= waterMarker) return FifoTriggerTable[row];
  }
  return FifoTriggerTable[0];
}
