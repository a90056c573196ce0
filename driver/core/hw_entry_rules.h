// The notes of hw_function_table.h as data, one rule per entry in table
// order: where it runs, the locks its caller holds, whether it may block and
// its answer for a null context. This is the one copy that the checking
// builds assert at each call (the core's fake hardware, the checking table
// around the device's) and that a test holds against the header's notes.
// Nothing of the driver reads it.
#pragma once

#include <cstddef>

#include "driver/core/hw_function_table.h"
#include "platform/types.h"

// The entries, in slot order.
enum class HwEntry {
  Create, Start, Destroy, OpenPort, ClosePort, TakeInterrupts, Receive, Transmit, ModemEvent, LineEvent,
  RxBufferBytes, Suspend, Resume, DtrOff, DtrOn, RtsOff, RtsOn, InfraredOn, InfraredOff, BreakOff, BreakOn,
  SendNow, LineState, ResetPort, ModemLines, Properties, Discard, LineSettings, Timeouts, Control,
};
constexpr std::size_t kHwEntryCount = static_cast<std::size_t>(HwEntry::Control) + 1;
static_assert(sizeof(HwFunctionTable) == kHwEntryCount * sizeof(void (*)()), "a rule per entry of the table");

// The locks a rule names. The first six may be held across an entry; the
// rest never are (the leaves of the core's order, and the device's own
// deviceLock, which comes after every lock an entry's caller may hold).
enum HwLockBit : unsigned {
  kHwOpenLock = 1u << 0,
  kHwReadLock = 1u << 1,
  kHwWriteLock = 1u << 2,
  kHwIntrLock = 1u << 3,
  kHwFlowLock = 1u << 4,
  kHwTxLock = 1u << 5,
  kHwListLock = 1u << 6,
  kHwRxLock = 1u << 7,
  kHwSettingsLock = 1u << 8,
  kHwDeviceLock = 1u << 9,
};
constexpr unsigned kHwNeverHeld = kHwListLock | kHwRxLock | kHwSettingsLock | kHwDeviceLock;

// Where an entry runs: inside a dispatch (the device's intrLock held: its
// interrupt thread, or a caller's thread restarting a released transfer),
// never inside one, or either.
enum class HwRuns : unsigned char { InDispatch, OutsideDispatch, Either };

enum class HwBlocks : unsigned char {
  Never,
  OutsideDispatchOnly,  // bounded on an application thread, never inside a dispatch
  Bounded,
};

struct HwEntryRule {
  const char* name;
  HwRuns runs;
  unsigned holds;   // HwLockBit: held on every call
  unsigned byPath;  // HwLockBit: held on some paths
  HwBlocks blocks;
  bool answers;     // false: the entry returns nothing
  DWORD nullAnswer;  // with a null context (binding for HwCreate)
};

namespace hw_entry_rules_detail {
constexpr HwRuns kIn = HwRuns::InDispatch;
constexpr HwRuns kOut = HwRuns::OutsideDispatch;
constexpr HwRuns kAny = HwRuns::Either;
constexpr HwBlocks kNo = HwBlocks::Never;
constexpr HwBlocks kOutOnly = HwBlocks::OutsideDispatchOnly;
constexpr HwBlocks kMay = HwBlocks::Bounded;
constexpr unsigned kLineFlowPaths = kHwIntrLock | kHwFlowLock | kHwReadLock | kHwOpenLock | kHwTxLock | kHwWriteLock;

inline constexpr HwEntryRule kRules[kHwEntryCount] = {
    {"HwCreate", kOut, 0, 0, kMay, true, 0},
    {"HwStart", kOut, 0, 0, kNo, true, 1},
    {"HwDestroy", kOut, 0, 0, kMay, true, 0},
    {"HwOpenPort", kOut, kHwOpenLock, 0, kNo, true, 0},
    {"HwClosePort", kOut, kHwOpenLock, 0, kMay, true, 0},
    {"HwTakeInterrupts", kIn, kHwIntrLock, 0, kNo, true, 0},
    {"HwReceive", kIn, kHwIntrLock, 0, kNo, true, 0},
    {"HwTransmit", kAny, kHwTxLock, kHwIntrLock | kHwWriteLock | kHwReadLock | kHwOpenLock, kNo, false, 0},
    {"HwModemEvent", kIn, kHwIntrLock, 0, kNo, false, 0},
    {"HwLineEvent", kIn, kHwIntrLock, 0, kNo, false, 0},
    {"HwRxBufferBytes", kOut, 0, 0, kNo, true, 0},
    {"HwSuspend", kOut, 0, 0, kNo, true, 0},
    {"HwResume", kOut, 0, 0, kNo, true, 0},
    {"HwDtrOff", kAny, 0, kLineFlowPaths, kNo, false, 0},
    {"HwDtrOn", kAny, 0, kLineFlowPaths, kNo, false, 0},
    {"HwRtsOff", kAny, 0, kLineFlowPaths, kNo, false, 0},
    {"HwRtsOn", kAny, 0, kLineFlowPaths, kNo, false, 0},
    {"HwInfraredOn", kOut, 0, 0, kNo, true, 1},
    {"HwInfraredOff", kOut, 0, 0, kNo, true, 1},
    {"HwBreakOff", kOut, 0, 0, kNo, false, 0},
    {"HwBreakOn", kOut, 0, 0, kNo, false, 0},
    {"HwSendNow", kAny, 0, kHwIntrLock | kHwFlowLock, kOutOnly, true, 1},
    {"HwLineState", kOut, 0, 0, kNo, true, 0xFFFFFFFFu},
    {"HwResetPort", kOut, 0, 0, kNo, false, 0},
    {"HwModemLines", kOut, 0, 0, kNo, false, 0},
    {"HwProperties", kOut, 0, 0, kNo, false, 0},
    {"HwDiscard", kOut, 0, kHwOpenLock | kHwTxLock, kNo, true, 0},
    {"HwLineSettings", kOut, kHwOpenLock, 0, kNo, true, 0},
    {"HwTimeouts", kOut, 0, kHwOpenLock, kNo, true, 1},
    {"HwControl", kOut, 0, 0, kNo, true, 0},
};
}  // namespace hw_entry_rules_detail

inline constexpr const HwEntryRule (&kHwEntryRules)[kHwEntryCount] = hw_entry_rules_detail::kRules;

inline constexpr const HwEntryRule& RuleOf(HwEntry entry) { return kHwEntryRules[static_cast<std::size_t>(entry)]; }
