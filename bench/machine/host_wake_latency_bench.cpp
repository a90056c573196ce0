// How late the host wakes a thread that sleeps on an absolute timer, with
// nothing of ours in the way: the budget a paced line's interrupt work has
// to live with. One thread, or 16 at once, each waking every 0.694 ms (the
// time a FIFO at trigger 8 leaves at 115200) for 5 s, in the real-time FIFO
// class when the process may and in the normal class.
#include <pthread.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr long long kPeriodNs = 694000;
constexpr int kWakes = 7200;

long long NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Lateness of each wake in microseconds; empty when the class was refused.
std::vector<long> Wakes(bool realtime) {
  std::vector<long> late;
  if (realtime) {
    sched_param param{};
    param.sched_priority = 90;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) return late;
  }
  const int fd = timerfd_create(CLOCK_MONOTONIC, 0);
  if (fd < 0) return late;
  const long long base = NowNs();
  for (int i = 1; i <= kWakes; ++i) {
    const long long due = base + i * kPeriodNs;
    itimerspec spec{};
    spec.it_value.tv_sec = due / 1000000000;
    spec.it_value.tv_nsec = due % 1000000000;
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    std::uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof expirations) < 0) break;
    late.push_back(static_cast<long>((NowNs() - due) / 1000));
  }
  close(fd);
  return late;
}

void Row(int threads, bool realtime) {
  std::vector<std::vector<long>> results(threads);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back([&, t] { results[t] = Wakes(realtime); });
  for (std::thread& thread : running) thread.join();
  std::vector<long> all;
  for (const auto& r : results) all.insert(all.end(), r.begin(), r.end());
  const char* sched = realtime ? "realtime" : "normal";
  if (all.empty()) {
    std::printf("%-8d %-9s  refused\n", threads, sched);
    return;
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  const auto over = [&](long us) { return all.end() - std::upper_bound(all.begin(), all.end(), us); };
  std::printf("%-8d %-9s %8ld %8ld %8ld %8ld %9ld %9ld\n", threads, sched, at(0.5), at(0.99), at(0.999),
              all.back(), static_cast<long>(over(300)), static_cast<long>(over(694)));
}

}  // namespace

int main() {
  std::printf("Host timer wake lateness in us, every %.3f ms for %.1f s per thread\n\n", kPeriodNs / 1e6,
              kWakes * kPeriodNs / 1e9);
  std::printf("%-8s %-9s %8s %8s %8s %8s %9s %9s\n", "threads", "sched", "median", "p99", "p99.9", "worst",
              ">300us", ">694us");
  for (int threads : {1, 16}) {
    for (bool realtime : {true, false}) Row(threads, realtime);
  }
  return 0;
}
