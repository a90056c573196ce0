/*
 * Answers the simulator's questions from one counter-based stream of numbers. The generator is
 * built once with the environment's seed, and SetSeed restarts it; a nonzero seed also raises the
 * flag that Pick, Chance and Within test first. While it is down, or for trivial arguments such as
 * a single alternative, they return without a draw, so a replay must ask with the same arguments
 * in the same order.
 */
#include "machine/sim_choices.h"

#include <cstdlib>

namespace machine::sim_choices {

namespace detail {
std::atomic<bool> on{false};
}

namespace {

std::uint64_t SplitMix(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// SplitMix64 over a counter: each question takes the next counter value, so
// the answers need no lock (one atomic add) and are the same on every host.
struct Generator {
  std::atomic<std::uint64_t> seed{0};
  std::atomic<std::uint64_t> counter{0};
  std::atomic<std::uint64_t> draws{0};

  void Reset(std::uint64_t value) {
    seed.store(value);
    counter.store(value);
    draws.store(0);
  }
  std::uint64_t Next() {
    draws.fetch_add(1, std::memory_order_relaxed);
    // fetch_add answers the old value, so the step is added once more to get the counter value
    // this call owns.
    std::uint64_t z = counter.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n) without modulo bias worth the name for small n.
  std::uint64_t Below(std::uint64_t n) {
    // Keeps the high half of a 128-bit product: a draw of 2^63 with n = 4 gives 2.
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(Next()) * n) >> 64);
  }
};

Generator& TheGenerator() {
  static Generator* const generator = [] {
    auto* made = new Generator;
    std::uint64_t seed = 0;
    if (const char* text = std::getenv("COMPORT_SIM_SEED")) ParseSeed(text, &seed);
    made->Reset(seed);
    // Questions test this flag before they reach the generator, so kEnvironmentRead has to run
    // this code at start-up for the environment's seed to count.
    detail::on.store(seed != 0);
    return made;
  }();
  return *generator;
}

// Reads the environment before the first question, wherever that comes from.
const bool kEnvironmentRead = (TheGenerator(), true);

}  // namespace

bool ParseSeed(const char* text, std::uint64_t* seed) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  // strtoull would take a minus sign and wrap the number round, so it is refused here; *seed stays
  // as it was.
  if (end == nullptr || *end != '\0' || *text == '-') return false;
  *seed = value;
  return true;
}

void SetSeed(std::uint64_t seed) {
  Generator& generator = TheGenerator();
  generator.Reset(seed);
  detail::on.store(seed != 0);
}

std::uint64_t Seed() { return TheGenerator().seed.load(); }

std::size_t Pick(std::size_t n) {
  if (!On() || n <= 1) return 0;
  return static_cast<std::size_t>(TheGenerator().Below(n));
}

bool Chance(unsigned numerator, unsigned denominator) {
  if (!On() || denominator == 0 || numerator == 0) return false;
  return TheGenerator().Below(denominator) < numerator;
}

std::chrono::nanoseconds Within(std::chrono::nanoseconds window) {
  if (!On() || window.count() <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(TheGenerator().Below(static_cast<std::uint64_t>(window.count()))));
}

std::uint64_t LineFaultSeed() {
  const std::uint64_t seed = TheGenerator().seed.load();
  if (seed == 0) return 0;
  // From the plain seed, SplitMix would give the same number as the generator's first draw.
  std::uint64_t state = seed ^ 0x6C696E656661756Cull;
  const std::uint64_t derived = SplitMix(&state);
  // Zero means off, so a derived zero becomes 1.
  return derived != 0 ? derived : 1;
}

std::uint64_t Draws() { return TheGenerator().draws.load(); }

}  // namespace machine::sim_choices
