// Cost of the 16550 model: CPU per second of a paced full-duplex line, and
// what an unpaced line moves per second. Prints a table.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "machine/uart16550/cable.h"
#include "tests/machine/uart_service.h"
#include "tests/support/byte_patterns.h"
#include "tests/support/wait.h"

namespace mu = machine::uart16550;
using mu::test::UartService;

namespace {

// Clock time charged to the whole process, every thread included, so a caller takes one reading
// before and one after a run and divides the difference by the elapsed wall time.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double Seconds(mu::Duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::uint8_t> Pattern(std::size_t n) { return test_support::CountingPattern(n, 7, 31); }

mu::Uart16550Model::Options Options(mu::TimeMode mode) {
  mu::Uart16550Model::Options options;
  options.timeMode = mode;
  return options;
}

// One printed line of the table. The rates are per second of wall time, and the two CPU figures
// are fractions of one core (0.25 prints as 25.0%), while overruns and the late counts are plain
// totals. The last three fields have defaults so that a case which measures no lateness can leave
// them out of its initializer.
struct Row {
  std::string name;
  double seconds;
  double bytesPerSecondEachWay;
  double processCpuPerSecond;
  double timerCpuPerSecond;
  double timerWakesPerSecond;
  double interruptsPerSecond;
  std::uint64_t overruns;
  std::uint64_t lateOver100us = 0;
  std::uint64_t lateOver500us = 0;
  double worstLateMs = 0;
};

// Two models on a cable, each serviced by an interrupt-driven thread, both
// sending `bytes` at once.
Row RunCable(const std::string& name, mu::TimeMode mode, std::uint16_t divisor, std::uint8_t trigger,
             std::size_t bytes) {
  // The order of these locals matters at the end of the function: they are destroyed in reverse,
  // so the services go before the cable, and the cable before the two models it was built on.
  mu::Uart16550Model a(Options(mode)), b(Options(mode));
  mu::NullModemCable cable(a, b);
  UartService sa(a, divisor, trigger), sb(b, divisor, trigger);
  const auto data = Pattern(bytes);

  // Both models' timer threads, counted together.
  const mu::Scheduler* timers[] = {&a.Timer(), &b.Timer()};
  auto timerCpu = [&] { return Seconds(timers[0]->ThreadCpuTime()) + Seconds(timers[1]->ThreadCpuTime()); };
  auto wakes = [&] { return timers[0]->Wakeups() + timers[1]->Wakeups(); };
  // The late counts of the two timers add up, but the worst case is a maximum, so the larger one
  // is kept. The same lambda gives the baseline before the transfer and the reading after it.
  auto lateness = [&] {
    mu::Scheduler::Lateness sum = timers[0]->LatenessSoFar();
    const mu::Scheduler::Lateness other = timers[1]->LatenessSoFar();
    sum.over100us += other.over100us;
    sum.over500us += other.over500us;
    sum.worst = std::max(sum.worst, other.worst);
    return sum;
  };
  // All baselines are read after the models, the services and the data exist and before the first
  // byte is sent, so setup cost stays out of the figures.
  const double cpu0 = ProcessCpuSeconds();
  const double timer0 = timerCpu();
  const std::uint64_t wakes0 = wakes();
  const auto late0 = lateness();
  const auto t0 = std::chrono::steady_clock::now();
  sa.Send(data);
  sb.Send(data);
  // The wait ends when both ends are complete, counting lost characters as arrived: with 23040
  // bytes and 3 overruns, 23037 received is enough. It is limited to 120 seconds, and the row is
  // then filled from whatever came.
  test_support::Eventually(
      [&] {
        if (sa.ReceivedCount() >= bytes && sb.ReceivedCount() >= bytes) return true;
        // Lost characters (overruns) would leave the counts short for good.
        const auto ca = a.Counters(), cb = b.Counters();
        return sa.ReceivedCount() + ca.overruns >= bytes && sb.ReceivedCount() + cb.overruns >= bytes;
      },
      std::chrono::seconds(120));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Row row;
  row.name = name;
  row.seconds = elapsed;
  // The mean of the two directions, since both run over the same stretch of time; the sum would be
  // twice what one way carries.
  row.bytesPerSecondEachWay = (sa.ReceivedCount() + sb.ReceivedCount()) / 2.0 / elapsed;
  row.processCpuPerSecond = (ProcessCpuSeconds() - cpu0) / elapsed;
  row.timerCpuPerSecond = (timerCpu() - timer0) / elapsed;
  row.timerWakesPerSecond = (wakes() - wakes0) / elapsed;
  row.interruptsPerSecond = (sa.Interrupts() + sb.Interrupts()) / elapsed;
  row.overruns = a.Counters().overruns + b.Counters().overruns;
  const auto late = lateness();
  row.lateOver100us = late.over100us - late0.over100us;
  row.lateOver500us = late.over500us - late0.over500us;
  row.worstLateMs = Seconds(late.worst) * 1000;
  return row;
}

// One thread moving bytes through an unpaced cable by polling the registers.
Row RunPolledUnpaced(std::size_t bytes) {
  mu::Uart16550Model a(Options(mu::TimeMode::kUnpaced)), b(Options(mu::TimeMode::kUnpaced));
  mu::NullModemCable cable(a, b);
  // The divisor latch shares its offsets with the data and interrupt-enable registers and shows
  // only while DLAB is set. So DLAB goes on, divisor 1 is written, and the second LCR write turns
  // it off again, leaving 8 data bits, no parity, one stop bit. Without that last step the data
  // loop below would reach the divisor instead of the FIFOs.
  for (mu::Uart16550Model* u : {&a, &b}) {
    u->Write(mu::Reg::kLcr, mu::Lcr::kDlab | 0x03);
    u->Write(mu::Reg::kDll, 1);
    u->Write(mu::Reg::kDlm, 0);
    u->Write(mu::Reg::kLcr, 0x03);
    u->Write(mu::Reg::kIirFcr, mu::Fcr::kEnable);
  }
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t sent = 0, received = 0;
  while (received < bytes) {
    // With the FIFO on, this bit means that the whole transmit FIFO is empty, so one status read
    // allows a burst of 16 bytes.
    if (sent < bytes && (a.Read(mu::Reg::kLsr) & mu::Lsr::kThrEmpty)) {
      for (int i = 0; i < 16 && sent < bytes; ++i) a.Write(mu::Reg::kRbrThr, static_cast<std::uint8_t>(sent++));
    }
    // Empties the receiver before the next burst, since the same thread plays both ends.
    while (b.Read(mu::Reg::kLsr) & mu::Lsr::kDataReady) {
      b.Read(mu::Reg::kRbrThr);
      ++received;
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // This case reads no timer figures and services no interrupts, so those columns are given as 0.
  return {"unpaced, one thread polling, one way", elapsed, received / elapsed,
          (ProcessCpuSeconds() - cpu0) / elapsed, 0, 0, 0, b.Counters().overruns};
}

}  // namespace

// With an argument "paced" or "unpaced", runs only those cases.
int main(int argc, char** argv) {
  // Only the two exact words leave something out; with any other argument, or none, both blocks
  // run.
  const std::string only = argc > 1 ? argv[1] : "";
  std::vector<Row> rows;
  if (only != "unpaced") {
    // Divisors 1, 2 and 12 give 115200, 57600 and 9600 baud, and 0x80 and 0xC0 are the FCR codes
    // for trigger levels 8 and 14. The sizes keep each paced case near 2 s: 8N1 takes 10 bits a
    // byte, so 115200 baud carries 11520 bytes a second and 23040 bytes need 2 s, as do 1920 bytes
    // at 960 a second.
    rows.push_back(RunCable("paced 115200 8N1 full duplex, trigger 8", mu::TimeMode::kPaced, 1, 0x80, 23040));
    rows.push_back(RunCable("paced 115200 8N1 full duplex, trigger 14", mu::TimeMode::kPaced, 1, 0xC0, 23040));
    rows.push_back(RunCable("paced 57600 8N1 full duplex, trigger 8", mu::TimeMode::kPaced, 2, 0x80, 11520));
    rows.push_back(RunCable("paced 9600 8N1 full duplex, trigger 8", mu::TimeMode::kPaced, 12, 0x80, 1920));
  }
  if (only != "paced") {
    rows.push_back(RunCable("unpaced full duplex, interrupt threads", mu::TimeMode::kUnpaced, 1, 0x80, 1000000));
    rows.push_back(RunPolledUnpaced(4000000));
  }

  std::printf("%-44s %8s %14s %12s %12s %12s %12s %9s %10s\n", "case", "seconds", "bytes/s each", "process CPU",
              "timer CPU", "timer calls", "interrupts", "overruns", "timer late");
  std::printf("%-44s %8s %14s %12s %12s %12s %12s %9s %10s\n", "", "", "way", "per second", "per second",
              "per second", "per second", "", ">100/>500us");
  for (const Row& r : rows) {
    std::printf("%-44s %8.2f %14.0f %11.1f%% %11.1f%% %12.0f %12.0f %9llu %5llu/%-5llu\n", r.name.c_str(), r.seconds,
                r.bytesPerSecondEachWay, 100 * r.processCpuPerSecond, 100 * r.timerCpuPerSecond,
                r.timerWakesPerSecond, r.interruptsPerSecond, static_cast<unsigned long long>(r.overruns),
                static_cast<unsigned long long>(r.lateOver100us), static_cast<unsigned long long>(r.lateOver500us));
  }
  std::printf("\nprocess CPU includes the two service threads that play the driver; timer CPU is the model's\n"
              "shared scheduler thread alone. Timer late: calls made more than 100 / 500 us after their\n"
              "time. Overruns at 115200 come from service threads the host schedules late (a FIFO at\n"
              "trigger 8 leaves them 0.8 ms).\n");
  return 0;
}
