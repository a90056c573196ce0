// The demonstration on a two-port PC, through the application API alone.
#pragma once

#include <ostream>
#include <string>

namespace tools {

// Builds the host from the registry text (`sourceName` names it in messages), exchanges messages both ways
// between COM1 and COM2 at two line settings, walks DTR and RTS of COM1
// while showing what COM2 sees, and prints each side's counters. Answers the
// process exit code: 0 when every message arrived intact.
int RunDemo(const std::string& registryText, const std::string& sourceName, std::ostream& out);

}  // namespace tools
