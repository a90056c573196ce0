#include "machine/sim_choices.h"

#include <cstdlib>
#include <mutex>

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

// xoshiro256**: small, fast, and the same sequence on every host.
struct Generator {
  std::mutex mutex;
  std::uint64_t seed = 0;   // guarded by mutex
  std::uint64_t s[4] = {};  // guarded by mutex
  std::uint64_t draws = 0;  // guarded by mutex

  void Reset(std::uint64_t value) {
    seed = value;
    std::uint64_t state = value;
    for (auto& word : s) word = SplitMix(&state);
    draws = 0;
  }
  std::uint64_t Next() {
    ++draws;
    const std::uint64_t result = Rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return result;
  }
  // Uniform in [0, n) without modulo bias worth the name for small n.
  std::uint64_t Below(std::uint64_t n) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(Next()) * n) >> 64);
  }
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
};

Generator& TheGenerator() {
  static Generator* const generator = [] {
    auto* made = new Generator;
    std::uint64_t seed = 0;
    if (const char* text = std::getenv("COMPORT_SIM_SEED")) ParseSeed(text, &seed);
    made->Reset(seed);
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
  if (end == nullptr || *end != '\0' || *text == '-') return false;
  *seed = value;
  return true;
}

void SetSeed(std::uint64_t seed) {
  Generator& generator = TheGenerator();
  std::lock_guard<std::mutex> hold(generator.mutex);
  generator.Reset(seed);
  detail::on.store(seed != 0);
}

std::uint64_t Seed() {
  Generator& generator = TheGenerator();
  std::lock_guard<std::mutex> hold(generator.mutex);
  return generator.seed;
}

std::size_t Pick(std::size_t n) {
  if (!On() || n <= 1) return 0;
  Generator& generator = TheGenerator();
  std::lock_guard<std::mutex> hold(generator.mutex);
  return static_cast<std::size_t>(generator.Below(n));
}

bool Chance(unsigned numerator, unsigned denominator) {
  if (!On() || denominator == 0 || numerator == 0) return false;
  Generator& generator = TheGenerator();
  std::lock_guard<std::mutex> hold(generator.mutex);
  return generator.Below(denominator) < numerator;
}

std::chrono::nanoseconds Within(std::chrono::nanoseconds window) {
  if (!On() || window.count() <= 0) return std::chrono::nanoseconds(0);
  Generator& generator = TheGenerator();
  std::lock_guard<std::mutex> hold(generator.mutex);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(generator.Below(static_cast<std::uint64_t>(window.count()))));
}

std::uint64_t LineFaultSeed() {
  Generator& generator = TheGenerator();
  std::lock_guard<std::mutex> hold(generator.mutex);
  if (generator.seed == 0) return 0;
  std::uint64_t state = generator.seed ^ 0x6C696E656661756Cull;
  const std::uint64_t derived = SplitMix(&state);
  return derived != 0 ? derived : 1;
}

std::uint64_t Draws() {
  Generator& generator = TheGenerator();
  std::lock_guard<std::mutex> hold(generator.mutex);
  return generator.draws;
}

}  // namespace machine::sim_choices
