// The deterministic simulator's runner: each scenario (tests/sim/scenario.h)
// under many seeds across the cores, printing seeds per second and every
// failing seed with the command that replays it; or one seed replayed, with
// its trace hash and, when asked, its trace and VCD files.
//
//   comport_sim [--scenario NAME]... [--all] [--seeds N] [--first S] [--jobs J]
//               [--until-failure] [--run-timeout SEC]
//   comport_sim --scenario NAME --seed S [--trace FILE] [--vcd PREFIX]
//
// Each worker is a process of its own (one host per process), forked before
// any of the machine exists; a run that deadlocks (the virtual clock aborts)
// or outlasts --run-timeout kills its worker, and the seed counts as failed.
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "machine/fibers.h"
#include "tests/sim/scenario.h"

namespace {

// What the command line asked for. Parse fills it and checks the combinations, so the rest of the
// program reads it without checking again.
struct Args {
  std::vector<std::string> scenarios;
  std::uint64_t seeds = 200;
  std::uint64_t first = 1;
  // 0 stands for not given; Parse then puts in the number of hardware threads, and refuses 0 as an
  // argument.
  unsigned jobs = 0;
  bool untilFailure = false;
  bool all = false;  // the scenarios with a known fault too
  unsigned runTimeout = 60;
  bool replay = false;
  std::uint64_t seed = 0;
  sim::RunOptions options;
};

void Usage() {
  std::fprintf(stderr,
               "usage: comport_sim [--scenario NAME]... [--all] [--seeds N] [--first S] [--jobs J] [--until-failure]\n"
               "                   [--run-timeout SEC]\n"
               "       comport_sim --scenario NAME --seed S [--trace FILE] [--vcd PREFIX]\n"
               "scenarios:");
  for (const sim::Scenario& s : sim::Scenarios()) std::fprintf(stderr, " %s", s.name);
  std::fprintf(stderr, "\n");
}

// Accepts a whole unsigned number and nothing after it, leaving the target untouched on failure.
// Base 0 lets the prefix choose the radix: 0x10 is 16 and 010 is 8. A leading minus is refused
// first because strtoull would wrap -1 round to the largest value instead of failing, and errno
// catches numbers too big for the type.
bool ParseNumber(const char* text, std::uint64_t* value) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}

bool Parse(int argc, char** argv, Args* args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::uint64_t number = 0;
    // Checks the argument after the option and, for a numeric one, parses it into number. The
    // index moves on only when this succeeds, so the loop's own increment then steps past the
    // value.
    auto needs = [&](bool numeric) {
      if (value == nullptr || (numeric && !ParseNumber(value, &number))) {
        std::fprintf(stderr, "comport_sim: %s wants %s\n", arg.c_str(), numeric ? "a number" : "a value");
        return false;
      }
      ++i;
      return true;
    };
    if (arg == "--scenario") {
      if (!needs(false)) return false;
      // Names are checked here, so the later lookups in Replay and main can dereference the result
      // directly.
      if (sim::FindScenario(value) == nullptr) {
        std::fprintf(stderr, "comport_sim: no scenario named %s\n", value);
        return false;
      }
      args->scenarios.push_back(value);
    } else if (arg == "--seeds") {
      if (!needs(true)) return false;
      args->seeds = number;
    } else if (arg == "--first") {
      if (!needs(true)) return false;
      args->first = number;
    } else if (arg == "--jobs") {
      if (!needs(true) || number == 0 || number > 1024) return false;
      args->jobs = static_cast<unsigned>(number);
    } else if (arg == "--run-timeout") {
      if (!needs(true) || number == 0) return false;
      args->runTimeout = static_cast<unsigned>(number);
    } else if (arg == "--all") {
      args->all = true;
    } else if (arg == "--until-failure") {
      args->untilFailure = true;
    } else if (arg == "--seed") {
      if (!needs(true)) return false;
      args->replay = true;
      args->seed = number;
    } else if (arg == "--trace") {
      if (!needs(false)) return false;
      args->options.tracePath = value;
    } else if (arg == "--vcd") {
      if (!needs(false)) return false;
      args->options.vcdPrefix = value;
    } else {
      std::fprintf(stderr, "comport_sim: unknown argument %s\n", arg.c_str());
      return false;
    }
  }
  // These checks wait until all arguments are read, so the options may come in any order.
  if (args->replay && args->scenarios.size() != 1) {
    std::fprintf(stderr, "comport_sim: --seed replays one --scenario\n");
    return false;
  }
  if (!args->replay && (!args->options.tracePath.empty() || !args->options.vcdPrefix.empty())) {
    std::fprintf(stderr, "comport_sim: --trace and --vcd go with --seed\n");
    return false;
  }
  // The default list is built only when no scenario was named. One with a known fault is left out
  // of it with a printed reason unless --all is given, but naming it with --scenario runs it
  // either way.
  if (args->scenarios.empty()) {
    for (const sim::Scenario& s : sim::Scenarios()) {
      if (s.knownFault == nullptr || args->all) args->scenarios.push_back(s.name);
      if (s.knownFault != nullptr && !args->all) {
        std::printf("left out: %s, for a known fault: %s (--all or --scenario %s runs it)\n", s.name, s.knownFault,
                    s.name);
      }
    }
  }
  // hardware_concurrency may answer 0 when it cannot tell, hence the floor of one worker.
  if (args->jobs == 0) args->jobs = std::max(1u, std::thread::hardware_concurrency());
  return true;
}

// Runs the one seed in this process, with no worker and no time limit, and turns the outcome into
// the exit status: 0 only when the run took place and reported no failure.
int Replay(const Args& args) {
  const sim::Scenario& scenario = *sim::FindScenario(args.scenarios.front());
  const sim::Outcome outcome = sim::Run(scenario, args.seed, args.options);
  std::printf("scenario %s seed %" PRIu64 ": trace hash %016" PRIx64 ", %" PRIu64 " entries, %" PRIu64
              " choices, %.3f s of line time\n",
              scenario.name, args.seed, outcome.hash, outcome.entries, outcome.draws, outcome.lineSeconds);
  if (scenario.noise.Any()) {
    std::printf("  COM1 to COM2: %s\n", sim::Describe(outcome.toCom2).c_str());
    std::printf("  COM2 to COM1: %s\n", sim::Describe(outcome.toCom1).c_str());
  }
  for (const std::string& line : outcome.failures) std::printf("  FAILED: %s\n", line.c_str());
  if (!args.options.tracePath.empty()) std::printf("trace: %s\n", args.options.tracePath.c_str());
  if (!args.options.vcdPrefix.empty()) std::printf("vcd: %s-COMn.vcd\n", args.options.vcdPrefix.c_str());
  return outcome.failures.empty() && outcome.ran ? 0 : 1;
}

// A worker: runs seeds first, first + stride, ... below end, telling the
// parent on `out` before ("S seed") and after ("R seed failures") each run,
// with each failure as "F seed text".
[[noreturn]] void Work(const sim::Scenario& scenario, std::uint64_t first, std::uint64_t stride, std::uint64_t end,
                       unsigned runTimeout, int out) {
  FILE* pipe = fdopen(out, "w");
  // Workers share the seeds by stride, not in blocks: with first 3, stride 4 and end 12 this one
  // runs 3, 7 and 11.
  for (std::uint64_t seed = first; seed < end; seed += stride) {
    // The seed is announced and flushed before the run starts. If the run then kills the process,
    // this line is how the parent knows which seed to blame.
    std::fprintf(pipe, "S %" PRIu64 "\n", seed);
    std::fflush(pipe);
    // An alarm in wall-clock seconds whose default action ends the process, so it also stops a run
    // that never returns. It is cancelled as soon as the run is over, and each seed gets the full
    // time.
    alarm(runTimeout);
    const sim::Outcome outcome = sim::Run(scenario, seed);
    alarm(0);
    for (const std::string& line : outcome.failures) std::fprintf(pipe, "F %" PRIu64 " %s\n", seed, line.c_str());
    sim::LineTally met = outcome.toCom2;
    met += outcome.toCom1;
    // The R line closes the seed, so it comes after the F lines. It carries the seed, the failure
    // count, and ten cable figures summed over both directions; TakeLine reads them back by
    // position, so the two formats must change together. A run that did not take place adds one to
    // the failure count.
    std::fprintf(pipe,
                 "R %" PRIu64 " %zu %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
                 seed, outcome.failures.size() + (outcome.ran ? 0 : 1), met.dropped, met.unseen, met.framingErrors,
                 met.parityErrors, met.breaks, met.overruns, met.glitches, met.lost, met.changed, met.extra);
    std::fflush(pipe);
  }
  std::fclose(pipe);
  // Leaves without running exit handlers or flushing the stdio buffers copied from the parent; the
  // pipe was already flushed by its fclose.
  std::_Exit(0);
}

struct Worker {
  pid_t pid = -1;
  // Null when there is no process to listen to: not started yet, or already reaped.
  FILE* in = nullptr;
  std::uint64_t next = 0;      // its next seed
  std::uint64_t running = 0;   // the seed it started and has not finished
  // True between a seed's S line and its R line. A worker that ends while this is set died in the
  // middle of a run.
  bool busy = false;
};

struct Tally {
  std::uint64_t runs = 0;
  sim::LineTally met;  // what the noisy cable did, over the runs that finished
  // Ordered by seed, so the report lists the lowest failing seeds first, whichever worker finished
  // first.
  std::map<std::uint64_t, std::vector<std::string>> failed;  // seed: what broke
};

bool StartWorker(const sim::Scenario& scenario, Worker* worker, std::uint64_t stride, std::uint64_t end,
                 unsigned runTimeout) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Fork copies unwritten stdio text into the child, which could then print it a second time.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Work never returns, so the child does not run on into the parent's code below.
    close(fds[0]);
    Work(scenario, worker->next, stride, end, runTimeout, fds[1]);
  }
  // The parent must drop its write end. Otherwise the pipe would stay open after the worker's
  // death and the end of file that Search waits for would not come; workers forked later would
  // inherit the descriptor as well.
  close(fds[1]);
  worker->pid = pid;
  worker->in = fdopen(fds[0], "r");
  worker->busy = false;
  return true;
}

// Handles one line from a worker; false when the search should stop.
void TakeLine(const char* line, Worker& w, std::uint64_t stride, const Args& args, Tally* tally, bool* stop) {
  // The first letter picks the message, and the scan must succeed too, so a line that fits no form
  // changes nothing.
  std::uint64_t seed = 0;
  std::size_t failures = 0;
  int used = 0;
  if (line[0] == 'S' && std::sscanf(line, "S %" SCNu64, &seed) == 1) {
    w.running = seed;
    w.busy = true;
  } else if (line[0] == 'F' && std::sscanf(line, "F %" SCNu64 " %n", &seed, &used) == 1) {
    std::string text(line + used);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    tally->failed[seed].push_back(text);
  } else if (line[0] == 'R' && std::sscanf(line, "R %" SCNu64 " %zu", &seed, &failures) == 2) {
    sim::LineTally met;
    // The seed and failure count were read above, so they are skipped here. The figures join the
    // total only when all ten were read.
    if (std::sscanf(line,
                    "R %*u %*u %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                    " %" SCNu64 " %" SCNu64 " %" SCNu64,
                    &met.dropped, &met.unseen, &met.framingErrors, &met.parityErrors, &met.breaks, &met.overruns,
                    &met.glitches, &met.lost, &met.changed, &met.extra) == 10) {
      tally->met += met;
    }
    w.busy = false;
    w.next = seed + stride;
    ++tally->runs;
    if (failures != 0 && args.untilFailure) *stop = true;
  }
}

// Runs the scenario's seeds on `jobs` workers; answers what it found. The
// parent stays single-threaded, so that each fork copies a quiet process.
Tally Search(const sim::Scenario& scenario, const Args& args, unsigned jobs, double* seconds) {
  Tally tally;
  // One past the last seed: from 1 with 200 seeds it is 201.
  const std::uint64_t end = args.first + args.seeds;
  const auto start = std::chrono::steady_clock::now();
  std::vector<Worker> workers(jobs);
  for (unsigned j = 0; j < jobs; ++j) {
    // Neighbouring starts with a stride of jobs cover each seed once: from 1 with 4 jobs, the
    // workers begin at 1, 2, 3 and 4, and the first goes on with 5.
    workers[j].next = args.first + j;
    if (workers[j].next < end && !StartWorker(scenario, &workers[j], jobs, end, args.runTimeout)) {
      std::fprintf(stderr, "comport_sim: cannot start a worker: %s\n", std::strerror(errno));
    }
  }
  bool stop = false;
  char line[1024];
  for (;;) {
    // Rebuilt on each pass because workers close and restart; owners maps a poll entry back to its
    // worker, as those without a pipe are skipped.
    std::vector<pollfd> fds;
    std::vector<unsigned> owners;
    for (unsigned j = 0; j < jobs; ++j) {
      if (workers[j].in == nullptr) continue;
      fds.push_back({fileno(workers[j].in), POLLIN, 0});
      owners.push_back(j);
    }
    // The normal way out: every worker has ended and been reaped, with none started in its place.
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      // A hangup is reported without being asked for, so a worker's death wakes this loop as well
      // as a line of text does.
      if (fds[k].revents == 0) continue;
      Worker& w = workers[owners[k]];
      // Lines are short and written whole with a flush: one read each.
      if (std::fgets(line, sizeof line, w.in) != nullptr) {
        TakeLine(line, w, jobs, args, &tally, &stop);
        if (!stop) continue;
      }
      // Reached at the end of a worker's output or once a stop was asked for. The kill takes in
      // this worker too, whose pipe is still open here, so the waitpid below does not wait for it
      // to finish its seeds. Only workers not yet reaped have a pipe, so no signal goes to a
      // process id that may have been given out again.
      if (stop) {
        for (Worker& other : workers) {
          if (other.in != nullptr) kill(other.pid, SIGKILL);
        }
      }
      std::fclose(w.in);
      w.in = nullptr;
      int status = 0;
      waitpid(w.pid, &status, 0);
      // A normal end is exit status 0 with no seed open. After a stop the others end by SIGKILL,
      // which says nothing about their seeds, so they are not counted.
      const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !w.busy;
      if (clean || stop) continue;
      // A run that died sent no R line, so it is counted here, and its message joins any F lines
      // already kept for the seed.
      ++tally.runs;
      char text[192];
      std::snprintf(text, sizeof text, "the run died (%s %d): a deadlock the clock reported, a crash, or over %u s",
                    WIFSIGNALED(status) ? "signal" : "exit status",
                    WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), args.runTimeout);
      tally.failed[w.running].push_back(text);
      if (args.untilFailure) {
        stop = true;
        for (Worker& other : workers) {
          if (other.in != nullptr) kill(other.pid, SIGKILL);
        }
        continue;
      }
      // A new process takes up the same stride after the fatal seed, so one death costs one seed:
      // with 4 jobs, a death at seed 6 resumes at 10.
      w.next = w.running + jobs;
      if (w.next < end) StartWorker(scenario, &w, jobs, end, args.runTimeout);
    }
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!Parse(argc, argv, &args)) {
    Usage();
    return 2;
  }
  // Checked before any run; exit status 2 marks a run that could not begin, as for bad arguments,
  // while 1 means that seeds failed.
  if (!machine::FibersOn()) {
    std::fprintf(stderr, "comport_sim: the simulator runs on the fiber scheduler (COMPORT_SCHEDULER=fibers)\n");
    return 2;
  }
  if (args.replay) return Replay(args);
  std::printf("Deterministic simulator: %" PRIu64 " seeds per scenario from %" PRIu64 ", %u workers\n\n",
              args.seeds, args.first, args.jobs);
  // The scenario column as wide as the longest name run, so the table lines up.
  int nameWidth = static_cast<int>(std::strlen("scenario"));
  for (const std::string& name : args.scenarios) nameWidth = std::max(nameWidth, static_cast<int>(name.size()));
  const std::string nameRule(static_cast<std::size_t>(nameWidth), '-');
  std::printf("| %-*s | seeds run | failed |     s | seeds per s | seeds per s per worker |\n", nameWidth, "scenario");
  std::printf("|-%s-|----------:|-------:|------:|------------:|-----------------------:|\n", nameRule.c_str());
  bool anyFailed = false;
  std::vector<std::string> details;
  std::vector<std::string> noise;  // the noisy scenarios' faults, a table row each
  for (const std::string& name : args.scenarios) {
    const sim::Scenario& scenario = *sim::FindScenario(name);
    double seconds = 0;
    // No more workers than seeds, so none sits idle and the per-worker rate divides by those that
    // had work: 3 seeds on 16 jobs use 3 workers. The floor of 1 keeps that division valid when
    // --seeds is 0.
    const unsigned workers =
        static_cast<unsigned>(std::min<std::uint64_t>(args.jobs, std::max<std::uint64_t>(1, args.seeds)));
    const Tally tally = Search(scenario, args, workers, &seconds);
    const double rate = seconds > 0 ? static_cast<double>(tally.runs) / seconds : 0;
    std::printf("| %-*s | %9" PRIu64 " | %6zu | %5.1f | %11.1f | %22.1f |\n", nameWidth, scenario.name, tally.runs,
                tally.failed.size(), seconds, rate, rate / workers);
    // Shows each row as soon as its scenario is done, even when the output goes to a file or a
    // pipe.
    std::fflush(stdout);
    if (scenario.noise.Any() && tally.runs != 0) {
      const double n = static_cast<double>(tally.runs);
      const sim::LineTally& m = tally.met;
      char row[256];
      std::snprintf(row, sizeof row,
                    "| %-*s | %7.2f | %6.2f | %7.2f | %6.2f | %6.2f | %8.2f | %8.2f | %6.2f | %7.2f | %5.2f |",
                    nameWidth, scenario.name, m.dropped / n, m.unseen / n, m.framingErrors / n, m.parityErrors / n,
                    m.breaks / n, m.overruns / n, m.glitches / n, m.lost / n, m.changed / n, m.extra / n);
      noise.push_back(row);
    }
    std::size_t shown = 0;
    // At most five seeds per scenario are spelled out, with up to four lines each. With 8 failing
    // seeds, the sixth pass adds "and 3 more" and leaves the loop.
    for (const auto& [seed, lines] : tally.failed) {
      anyFailed = true;
      if (shown++ == 5) {
        details.push_back("  ... and " + std::to_string(tally.failed.size() - 5) + " more seeds of " + name);
        break;
      }
      details.push_back(std::string("FAILED ") + name + " seed " + std::to_string(seed) + ": replay with " +
                        sim::ReplayCommand(scenario, seed));
      for (std::size_t i = 0; i < lines.size() && i < 4; ++i) details.push_back("    " + lines[i]);
    }
  }
  if (!noise.empty()) {
    std::printf("\nWhat the noisy cable did, per run (both directions): on the line, then in the stream that came\n\n");
    std::printf("| %-*s | dropped | unseen | framing | parity | breaks | overruns | glitches |   lost | changed "
                "| extra |\n", nameWidth, "scenario");
    std::printf("|-%s-|--------:|-------:|--------:|-------:|-------:|---------:|---------:|-------:|--------:"
                "|------:|\n", nameRule.c_str());
    for (const std::string& row : noise) std::printf("%s\n", row.c_str());
  }
  if (!details.empty()) std::printf("\n");
  for (const std::string& line : details) std::printf("%s\n", line.c_str());
  return anyFailed ? 1 : 0;
}
