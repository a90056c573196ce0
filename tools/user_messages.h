// Where comhost tells its user what went wrong: every refusal and failure
// it writes on stderr, and the machine's own log (machine_log.h) once
// RouteMachineLog has run, is written by TellUser, "comhost: " first, one
// line in one write so that lines from several threads never mix.
//
// Host-side functions that can fail answer false (or null) with a
// std::string* error naming what failed (the file, key, value or port);
// the caller that gives up prefixes what it knows and hands it here. The
// operator log of the served sessions (timestamped, stderr or the journal)
// is the servers' own and stays beside this.
#pragma once

#include <string>

namespace tools {

void TellUser(const std::string& line);
// TellUser(problem), answering the exit status of a refusal (kServeRefused).
int Refuse(const std::string& problem);
// The machine's log lines go through TellUser from now on.
void RouteMachineLog();

}  // namespace tools
