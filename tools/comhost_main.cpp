// comhost: the host's main command.
//   comhost demo <registry file>   the demonstration (COM1 and COM2 talking)
//   comhost run <registry file>    builds the host and keeps it running until
//                                  interrupted, printing where pty and tcp
//                                  lines can be reached
#include <csignal>
#include <iostream>
#include <string>

#include <unistd.h>

#include "tools/demo.h"
#include "tools/host_system.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

int Usage() {
  std::cerr << "usage: comhost demo <registry file>\n"
               "       comhost run <registry file>\n";
  return 2;
}

int Run(const std::string& registryFile) {
  std::string error;
  auto system = tools::HostSystem::FromRegistryFile(registryFile, &error, [](const std::string& line) {
    std::cout << "host: " << line << std::endl;
  });
  if (system == nullptr) {
    std::cerr << "cannot build the host: " << error << "\n";
    return 1;
  }
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  std::cout << "running; interrupt to stop" << std::endl;
  while (stopRequested == 0) pause();
  std::cout << "stopping" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  const std::string command = argv[1];
  if (command == "demo") return tools::RunDemo(argv[2], std::cout);
  if (command == "run") return Run(argv[2]);
  return Usage();
}
