// The simulator's choices: what real hardware and a real kernel leave open
// (which of several equally urgent ready threads runs, whether a thread is
// preempted at a platform call by an equally urgent one, how far into its
// window a device's timer wake comes), taken from one seeded generator so
// that on the virtual clock with the fiber scheduler a run is a function of
// its configuration, its inputs and its seed.
//
// Without a seed every answer is the fixed one (the first of n, no
// preemption, no delay): the machine runs in its usual order. The seed comes
// from SetSeed or, at first use, from COMPORT_SIM_SEED (a decimal or 0x
// number; 0 or absent: off).
//
// The generator is asked on the machine thread in the fiber mode, where the
// order of the questions is the run's own; it takes no lock, so it may be
// asked under any lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace machine::sim_choices {

namespace detail {
extern std::atomic<bool> on;
}

// True while a seed is set (a relaxed load: it is on every scheduling path).
inline bool On() { return detail::on.load(std::memory_order_relaxed); }

// Restarts the generator from `seed`; 0 turns the choices off. Call before
// the run's machine starts (or while nothing of it runs) so that every run
// with the seed asks the same questions from the same state.
void SetSeed(std::uint64_t seed);
std::uint64_t Seed();
// Parses COMPORT_SIM_SEED text; false for anything but a number.
bool ParseSeed(const char* text, std::uint64_t* seed);

// Which of `n` alternatives (n >= 1); 0 while off.
std::size_t Pick(std::size_t n);
// True with probability numerator/denominator; false while off.
bool Chance(unsigned numerator, unsigned denominator);
// How far into [0, window) an event falls; zero while off.
std::chrono::nanoseconds Within(std::chrono::nanoseconds window);

// A seed of its own for the line faults, derived from the run's seed so that
// their draws do not shift the scheduler's (0 while off). Asking draws
// nothing; every faulty line side made while a seed is set takes it in place
// of its configured one (line_faults.h), so a seed fixes the noise too.
std::uint64_t LineFaultSeed();

// Questions asked since SetSeed: a replay that asks a different number of
// them has parted from the run it replays.
std::uint64_t Draws();

}  // namespace machine::sim_choices
