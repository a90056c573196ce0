// The host's table of installable interrupt handlers: what
// kernel::LoadInterruptHandler finds by library and entry name. The handler
// interface itself is the platform's (platform/interrupt_handler.h); the host
// names it here for its own code and tests.
#pragma once

#include "platform/interrupt_handler.h"

namespace host {

using kernel::InterruptHandlerOps;
using kernel::kSysIntrChain;
using kernel::kSysIntrNop;
using kernel::RegisterInterruptHandler;

}  // namespace host
