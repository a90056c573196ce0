// A trace of one run of the machine: every bus access, every interrupt the
// controller delivers and every application call, each with the machine's
// time since the trace began, folded into one hash. On the virtual clock
// with the fiber scheduler a run is a function of its configuration and its
// inputs, so the same run gives the same hash: a test can check that, and a
// run that differs can be compared entry by entry.
//
// Off, it costs one relaxed atomic load per access. Takes its own mutex, a
// leaf: callable from inside any other lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "machine/bus_access.h"

namespace machine::run_trace {

enum class Kind : std::uint8_t { kRead, kWrite, kInterrupt, kCall };

struct Entry {
  std::int64_t nanoseconds;  // the machine's time since Start
  Kind kind;
  std::uint64_t address;     // bus address, IRQ, or the call's detail
  std::uint32_t value;       // the byte moved; the call's code
  friend bool operator==(const Entry& a, const Entry& b) {
    return a.nanoseconds == b.nanoseconds && a.kind == b.kind && a.address == b.address && a.value == b.value;
  }
};

struct Summary {
  std::uint64_t hash = 0;
  std::uint64_t entries = 0;
};

// Starts a trace, discarding one in progress; `keep` keeps the entries too.
void Start(bool keep);
// Ends it and answers its summary (and its entries, when kept).
Summary Stop(std::vector<Entry>* entries = nullptr);

namespace detail {
extern std::atomic<bool> on;
void Add(Kind kind, std::uint64_t address, std::uint32_t value);
}  // namespace detail

inline void RecordAccess(const BusAccess& access) {
  if (!detail::on.load(std::memory_order_relaxed)) return;
  detail::Add(access.write ? Kind::kWrite : Kind::kRead,
              (access.space == BusSpace::Memory ? (std::uint64_t{1} << 63) : 0) | access.address, access.value);
}
inline void RecordInterrupt(unsigned irq) {
  if (!detail::on.load(std::memory_order_relaxed)) return;
  detail::Add(Kind::kInterrupt, irq, 0);
}
// An application call: `code` names it (a control code, or a small number
// per entry point), `detail` a size or count that does not change between
// runs (never a handle or an address).
inline void RecordCall(std::uint32_t code, std::uint64_t detail) {
  if (!detail::on.load(std::memory_order_relaxed)) return;
  detail::Add(Kind::kCall, detail, code);
}

std::string Describe(const Entry& entry);

}  // namespace machine::run_trace
