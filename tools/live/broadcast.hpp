// The live stream's run: the piece drawn and synthesized slot by slot on the wall clock,
// sent through one connection after another as they drop, until the time given, for
// ever, or a signal.
#pragma once

#include "settings.hpp"

namespace live {

// Streams as settings say; tells on stderr what a viewer would want to know (a drop, a
// return, a machine too slow). Returns when --seconds have been streamed or a signal
// came (the stream then ended cleanly, and interruption() tells which). Throws Failure
// with the status the manual gives.
void broadcast(const Settings& settings);

}  // namespace live
