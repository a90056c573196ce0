/*
 * Compares calls into a hardware function table with the rules kept for its entries and words each
 * breach as a line of text. CoreLocksHeld builds a bit mask of locks, LockBreach sets such a mask
 * against one entry's rule, and LockNames turns the differing bits into names.
 * NullAnswerMismatches works apart from these: it calls the whole table with null contexts and
 * compares the answers by position.
 */
#include "tests/support/hw_rule_checks.h"

#include "driver/core/port_records.h"
#include "platform/comm_records.h"
#include "platform/host/host_kernel.h"

namespace hwcheck {
namespace {

struct NamedLock {
  unsigned bit;
  const char* name;
};

// Names appear in a breach text in this order; a bit without a row here is dropped from the text
// silently.
constexpr NamedLock kLockNames[] = {
    {kHwOpenLock, "openLock"},  {kHwReadLock, "readLock"}, {kHwWriteLock, "writeLock"},
    {kHwIntrLock, "intrLock"},  {kHwFlowLock, "flowLock"}, {kHwTxLock, "txLock"},
    {kHwListLock, "listLock"},  {kHwRxLock, "rxLock"},     {kHwSettingsLock, "settingsLock"},
    {kHwDeviceLock, "deviceLock"},
};

}  // namespace

// The interrupt and device locks have names above but are not probed here, so a caller that wants
// them judged must add their bits itself. A null port yields no bits.
unsigned CoreLocksHeld(PortContext* port) {
  if (port == nullptr) return 0;
  const struct {
    kernel::Lock* lock;
    unsigned bit;
  } locks[] = {
      {&port->openLock, kHwOpenLock}, {&port->readLock, kHwReadLock}, {&port->writeLock, kHwWriteLock},
      {&port->flowLock, kHwFlowLock}, {&port->txLock, kHwTxLock},     {&port->listLock, kHwListLock},
      {&port->rxLock, kHwRxLock},     {&port->settingsLock, kHwSettingsLock},
  };
  unsigned held = 0;
  for (const auto& entry : locks) {
    if (host::LockHeldByCaller(entry.lock)) held |= entry.bit;
  }
  return held;
}

std::string LockNames(unsigned bits) {
  std::string names;
  for (const NamedLock& lock : kLockNames) {
    if ((bits & lock.bit) == 0) continue;
    if (!names.empty()) names += ", ";
    names += lock.name;
  }
  return names;
}

std::string LockBreach(HwEntry entry, unsigned held) {
  const HwEntryRule& rule = RuleOf(entry);
  // A byPath lock may be held or not, so it lands in neither mask. With a rule that holds readLock
  // and has txLock by path, a caller holding txLock and listLock gets "without readLock and with
  // listLock".
  const unsigned missing = rule.holds & ~held;
  const unsigned extra = held & ~(rule.holds | rule.byPath);
  if (missing == 0 && extra == 0) return "";
  std::string text = std::string(rule.name) + " called";
  if (rule.runs == HwRuns::InDispatch && (missing & kHwIntrLock) != 0) text += " outside a dispatch";
  if (rule.runs == HwRuns::OutsideDispatch && (extra & kHwIntrLock) != 0) text += " inside a dispatch";
  if (missing != 0) text += " without " + LockNames(missing);
  if (missing != 0 && extra != 0) text += " and";
  if (extra != 0) text += " with " + LockNames(extra);
  return text;
}

std::vector<std::string> NullAnswerMismatches(const HwFunctionTable& t) {
  BYTE buffer[4] = {};
  // Offered to both HwReceive and HwTransmit; the nonzero start lets the check at the end notice
  // an entry that zeroes it.
  DWORD count = 4;
  DWORD modem = 0;
  COMSTAT status{};
  COMMPROP properties{};
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
  DWORD returned = 0;
  // Position i must answer for kHwEntryRules[i], so a new entry goes at the same place in both.
  // The comma expressions give a 0 for entries that return nothing, and the braces guarantee that
  // the calls run in the order written.
  const DWORD answers[kHwEntryCount] = {
      t.HwCreate(nullptr, nullptr, nullptr) == nullptr ? 0u : 1u,
      static_cast<DWORD>(t.HwStart(nullptr)),
      static_cast<DWORD>(t.HwDestroy(nullptr)),
      static_cast<DWORD>(t.HwOpenPort(nullptr)),
      static_cast<DWORD>(t.HwClosePort(nullptr)),
      t.HwTakeInterrupts(nullptr),
      t.HwReceive(nullptr, buffer, &count),
      (t.HwTransmit(nullptr, buffer, &count), 0u),
      (t.HwModemEvent(nullptr), 0u),
      (t.HwLineEvent(nullptr), 0u),
      t.HwRxBufferBytes(nullptr),
      t.HwSuspend(nullptr),
      t.HwResume(nullptr),
      (t.HwDtrOff(nullptr), 0u),
      (t.HwDtrOn(nullptr), 0u),
      (t.HwRtsOff(nullptr), 0u),
      (t.HwRtsOn(nullptr), 0u),
      static_cast<DWORD>(t.HwInfraredOn(nullptr, 9600)),
      static_cast<DWORD>(t.HwInfraredOff(nullptr)),
      (t.HwBreakOff(nullptr), 0u),
      (t.HwBreakOn(nullptr), 0u),
      static_cast<DWORD>(t.HwSendNow(nullptr, 0x11)),
      t.HwLineState(nullptr, &status),
      (t.HwResetPort(nullptr), 0u),
      (t.HwModemLines(nullptr, &modem), 0u),
      (t.HwProperties(nullptr, &properties), 0u),
      static_cast<DWORD>(t.HwDiscard(nullptr, PURGE_RXCLEAR)),
      static_cast<DWORD>(t.HwLineSettings(nullptr, &dcb)),
      static_cast<DWORD>(t.HwTimeouts(nullptr, &timeouts)),
      static_cast<DWORD>(t.HwControl(nullptr, 0, nullptr, 0, nullptr, 0, &returned)),
  };
  std::vector<std::string> mismatches;
  for (std::size_t i = 0; i < kHwEntryCount; ++i) {
    const HwEntryRule& rule = kHwEntryRules[i];
    if (rule.answers && answers[i] != rule.nullAnswer) {
      mismatches.push_back(std::string(rule.name) + " answered " + std::to_string(answers[i]) + ", not " +
                           std::to_string(rule.nullAnswer));
    }
  }
  if (count != 4) mismatches.push_back("an entry changed the count with a null context");
  if (modem != 0) mismatches.push_back("HwModemLines stored modem lines with a null context");
  return mismatches;
}

}  // namespace hwcheck
