// The modes a render farm asks of the tool: its identity, a reference frame, the plan, a
// clip rendered, a returned clip checked, and the clips joined into the final video.
#pragma once

namespace capture {

struct Options;

// Runs the mode the options name (anything but a capture), printing what it prints on
// stdout and any failure on stderr in one line. Returns the exit status; ends as the
// signal would after an interruption, everything cleaned up.
int run_mode(const Options& options);

}  // namespace capture
