/*
 * Hands both buses the same recorder, which is declared, and so constructed, before them.
 */
#include "machine/machine.h"

namespace machine {

Machine::Machine() : io_(BusSpace::Io, kIoPorts, recorder_), memory_(BusSpace::Memory, 0, recorder_) {}

}  // namespace machine
