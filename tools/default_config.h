// The two-port PC that comhost runs when no registry file is given: the
// contents of examples/pc-two-ports.reg, built into the binary.
#pragma once

namespace tools {

extern const char kDefaultConfig[];
extern const char kDefaultConfigName[];

}  // namespace tools
