// comhost: runs the emulated PC and serves its ports to other programs.
//   comhost [serve] [options]   serve every port's application side (the default)
//   comhost run FILE [options]  the same as comhost --config FILE
//   comhost demo [FILE] [--virtual-time]
//                               the demonstration (COM1 and COM2 talking)
// `comhost --help` lists the options.
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "machine/clock.h"
#include "machine/realtime.h"
#include "platform/host/registry.h"
#include "tools/default_config.h"
#include "tools/demo.h"
#include "tools/scheduler_choice.h"
#include "tools/serve.h"
#include "tools/user_messages.h"

namespace {

// Binds each option to a field of the request, which must stay alive until the parse is over.
// Values are stored as typed: nothing here checks that a port exists or that the part after the
// equals sign makes sense. Repeated options add up, so --line COM1=loop --line COM2=pty leaves two
// entries.
void AddServeOptions(CLI::App& app, tools::ServeRequest& request) {
  // One value per occurrence, so that a following word is never taken as one.
  auto each = [](CLI::Option* option) { return option->allow_extra_args(false)->type_size(1); };
  app.add_option("-c,--config", request.configFile, "registry file to run instead of the built-in two-port PC")
      ->type_name("FILE");
  each(app.add_option("--line", request.lines,
                      "rewire PORT's line side: loop, null:PORT, pty, tcp-listen:ADDR:PORT (one far device at a "
                      "time), tcp:ADDR:PORT (connect out, dialling again until the far device answers) or none; "
                      "then ,NAME=VALUE faults of what it receives (of both ends of a null cable): ber, drop, "
                      "overrun, break, glitch (probabilities 0-1), clock (the receiver's clock off in percent), "
                      "seed (of the draws), wiring (null-modem, none or OUT-IN pairs such as rts-cts+dtr-dsr+dtr-ri)")
           ->type_name("PORT=ENDPOINT[,NAME=VALUE...]"));
  each(app.add_option("--rfc2217", request.rfc2217,
                      "serve PORT's application side over RFC 2217 on TCP port N (0: a free one; off: not served); "
                      "COMn is on 7000+n by default")
           ->type_name("PORT=N|0|off"));
  each(app.add_option("--tcp", request.tcp,
                      "serve PORT's application side as raw TCP on port N too: bytes as they are, no Telnet, at the "
                      "start settings (0: a free one; off: not served)")
           ->type_name("PORT=N|0|off"));
  each(app.add_option("--settings", request.settings,
                      "the line setting a client of PORT starts with: BAUD[,FRAMING[,FLOW]], FRAMING as 8N1, 7E1 or "
                      "8N1.5, FLOW none, rtscts or xonxoff (RFC 2217 clients may change it, raw TCP ones cannot)")
           ->type_name("PORT=SETTINGS"));
  each(app.add_option("--idle-timeout", request.idleTimeouts,
                      "close a TCP client of PORT (of every port without PORT=) when nothing moved either way for "
                      "SECONDS (0: never, the default)")
           ->type_name("[PORT=]SECONDS"));
  each(app.add_option("--pty", request.ptys,
                      "serve PORT's application side as a host pty instead, with a symbolic link at LINKPATH if given")
           ->type_name("PORT[=LINKPATH]"));
  each(app.add_option("--uart", request.uarts, "the UART behind PORT: model (the 16550 model) or qemu")
           ->type_name("PORT=model|qemu"));
  app.add_option("--listen", request.listenAddress,
                 "address the TCP servers listen on, over each port's \"ServeListen\" (default 127.0.0.1; "
                 "anything else lets whoever reaches it control the ports)")
      ->type_name("ADDR");
  app.add_flag("--unpaced", request.unpaced, "characters move as fast as the receiver takes them, not at the baud rate");
  // The range in the help text is not enforced by the parser; main checks it after the parse.
  app.add_option("--stats", request.statsSeconds, "print one line per port every SECONDS (0.01 to 86400)")
      ->type_name("SECONDS");
  app.add_option("--log-level", request.logLevel, "the least a log line must matter to be written (default info)")
      ->type_name("error|warning|info|debug");
  app.add_option("--log", request.logTarget,
                 "where the log goes: stderr (the default) or journal (the system log, through syslog)")
      ->type_name("stderr|journal");
  each(app.add_option("--trace", request.traces,
                      "write PORT's traffic to FILE: each direction's bytes as a hex and text dump with timestamps, "
                      "and the settings, modem line, break and error events between them")
           ->type_name("PORT=FILE"));
  each(app.add_option("--vcd", request.vcds,
                      "write PORT's TX, RX, RTS, CTS, DTR, DSR, DCD, RI and IRQ to FILE as a value-change dump "
                      "with the line's timing (GTKWave, sigrok-cli -I vcd)")
           ->type_name("PORT=FILE"));
}

// Runs the demonstration on the named registry file, or on the built-in configuration when the
// name is empty. A file that cannot be read is refused before any machine is built.
int Demo(const std::string& file) {
  if (file.empty()) return tools::RunDemo(tools::kDefaultConfig, tools::kDefaultConfigName, std::cout);
  std::string text;
  std::string error;
  if (!host::ReadRegistryFile(file, &text, &error)) {
    return tools::Refuse(error);
  }
  return tools::RunDemo(text, file, std::cout);
}

}  // namespace

// Works in a fixed order: declare the options, parse, check what the parser cannot, apply the
// process-wide choices (real-time class, scheduler, clock), then run the demonstration or the
// server. Those choices come before RunDemo and RunServe because these build and run the machine
// that depends on them.
int main(int argc, char** argv) {
  tools::RouteMachineLog();
  CLI::App app{"Runs the emulated PC with its serial ports and serves each port's application side to standard "
               "serial tools: COMn over RFC 2217 on 127.0.0.1:7000+n, or as a host pty."};
  app.name("comhost");
  tools::ServeRequest request;
  AddServeOptions(app, request);
  // No subcommand at all is allowed and means serve; two at once are a parse error.
  app.require_subcommand(0, 1);
  CLI::App* serve = app.add_subcommand("serve", "serve the ports in the foreground until SIGINT or SIGTERM (the default)");
  // Lets the app's options follow the subcommand, as in comhost serve --line COM1=loop. Without it
  // the subcommand would reject them as unknown.
  serve->fallthrough();
  std::string runFile;
  CLI::App* run = app.add_subcommand("run", "the same as --config FILE");
  // Without FILE the parse fails, so runFile is set whenever run was chosen.
  run->add_option("FILE", runFile, "registry file")->required();
  run->fallthrough();
  std::string demoFile;
  // Unlike serve and run, demo has no fallthrough: the app's options are understood before the
  // word demo and rejected after it. Those given before it are sorted out further down.
  CLI::App* demo = app.add_subcommand("demo", "the demonstration: COM1 and COM2 talk through the null-modem cable");
  demo->add_option("FILE", demoFile, "registry file (default: the built-in two-port PC)");
  bool virtualTime = false;
  demo->add_flag("--virtual-time", virtualTime,
                 "run on the machine's virtual clock: exact line timing, as fast as the host computes it");
  // Stays empty when the option is absent; a given value must be one of the two names in the
  // check.
  std::string scheduler;
  app.add_option("--scheduler", scheduler,
                 "fibers: every thread of the machine a fiber on one host thread (the default); threads: a host "
                 "thread each, for real parallelism")
      ->check(CLI::IsMember({"fibers", "threads"}));
  bool noRealtime = false;
  app.add_flag("--no-realtime", noRealtime,
               "keep every thread in the host's normal scheduling class (paced lines may then fall behind on a "
               "busy host)");
  app.set_version_flag("--version", std::string("comhost ") + COMHOST_VERSION);
  // The man page is made from this output, so it lists every subcommand's
  // options and the exit codes too.
  app.set_help_all_flag("--help-all", "Print this help message with every subcommand's options and exit");
  app.footer("Exit status:\n"
             "  0  stopped by SIGINT or SIGTERM; for demo, every message arrived intact\n"
             "  1  demo only: a message did not arrive intact, or its host could not be built\n"
             "  2  refused: a bad option or configuration, a file that cannot be read, or a port in use");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& failure) {
    // CLI11 reports --help, --help-all and --version by throwing as well, with exit code 0. For
    // these app.exit prints the text and returns 0. Real errors go to Refuse instead, because
    // CLI11's own exit codes do not match the status 2 promised in the footer.
    if (failure.get_exit_code() == 0) return app.exit(failure);
    return tools::Refuse(std::string(failure.what()) + " (comhost --help lists the options)");
  }
  // NaN, infinities and periods too short or too long to mean anything
  // would spin or never print.
  const CLI::Option* stats = app.get_option("--stats");
  // The condition is written as "not within the range", so a NaN, for which every comparison is
  // false, is refused too. The count test leaves an absent option alone, whatever the field's
  // default is. With the limits named in the help, 0.001 is refused and 0.01 passes.
  if (stats->count() > 0 && !(std::isfinite(request.statsSeconds) && request.statsSeconds >= tools::kShortestStatsPeriod &&
                              request.statsSeconds <= tools::kLongestStatsPeriod)) {
    std::ostringstream problem;
    // Quotes the argument as the user typed it, not the number it was converted to.
    problem << "--stats " << stats->as<std::string>() << ": expected a number of seconds from "
            << tools::kShortestStatsPeriod << " to " << tools::kLongestStatsPeriod;
    return tools::Refuse(problem.str());
  }
  // An empty --listen is no address; unset, each port's own or 127.0.0.1.
  if (app.get_option("--listen")->count() > 0 && request.listenAddress.empty()) {
    // ResolveListenAddress is called here for the error text it writes; the address it might fill
    // in is not used.
    std::string address;
    std::string error;
    tools::ResolveListenAddress(request.listenAddress, &address, &error);
    return tools::Refuse(error);
  }
  if (noRealtime) machine::realtime::DisableRealtime();
  // Left unset on purpose: it is read only if ParseSchedulerMode reports success.
  machine::SchedulerMode mode;
  if (machine::ParseSchedulerMode(scheduler, &mode)) tools::ChooseSchedulerOnCommandLine(mode);
  if (*demo) {
    // Looks through the app's own options, where the serve options live; FILE and --virtual-time
    // belong to the subcommand and do not turn up here. So comhost --unpaced demo is refused,
    // while --scheduler and --no-realtime pass because they apply to the demonstration as well.
    for (const CLI::Option* option : app.get_options()) {
      if (option->count() > 0 && option->get_name() != "--no-realtime" && option->get_name() != "--scheduler") {
        return tools::Refuse("demo takes no " + option->get_name() + " (it runs its own exchange)");
      }
    }
    // Served ports cannot run on virtual time: their clients wait on sockets,
    // outside the clock. The demonstration's threads wait in the platform.
    if (virtualTime) machine::SetClockMode(machine::ClockMode::kVirtual);
    // The clock mode is already chosen at this point, before RunDemo builds the host whose timing
    // depends on it.
    return Demo(demoFile);
  }
  if (*run) {
    // Two file names would leave it open which one to run, so neither is preferred.
    if (!request.configFile.empty()) {
      return tools::Refuse("run FILE and --config FILE both name a registry file");
    }
    // From here on run FILE is the same as --config FILE, and RunServe needs no knowledge of the
    // subcommand.
    request.configFile = runFile;
  }
  // Reached by serve, by run and by a command line without a subcommand.
  return tools::RunServe(request);
}
