// The demonstration on a two-port PC, through the application API alone.
#pragma once

#include <ostream>
#include <string>

namespace tools {

// Builds the host from the registry text (`sourceName` names it in messages), exchanges messages both ways
// between the first two ports a null-modem cable joins (COM1 and COM2 on
// the default PC) at two line settings, walks DTR and RTS of the first
// while showing what the other sees, and prints each side's counters. A
// file with no cable but a port with a loopback plug has that port talk to
// itself; one with neither is refused, saying so. Answers the process exit
// code: 0 when every message arrived intact.
int RunDemo(const std::string& registryText, const std::string& sourceName, std::ostream& out);

}  // namespace tools
