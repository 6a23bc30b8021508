// Signals that ask the tool to stop, noted by one watcher and thrown where they are seen,
// and the clock and interval of every wait that looks out for them.
#pragma once

#include <chrono>
#include <exception>

namespace common {

using Clock = std::chrono::steady_clock;

// How long any thread that waits (for a pipe, a process, a reader, a frame) goes before it
// looks again at an interruption or a deadline: short enough that Ctrl-C feels immediate.
inline constexpr auto poll_interval = std::chrono::milliseconds(100);

// SIGINT, SIGTERM, SIGHUP or SIGQUIT asked the tool to stop. Thrown from wherever the tool
// notices, so that every owner of a process or a file cleans up on the way out, the
// same way as after a failure.
struct Interrupted : std::exception {
  int signal_number;
  explicit Interrupted(int s) : signal_number(s) {}
  const char* what() const noexcept override { return "interrupted"; }
};

// Blocks those signals in this thread and every thread started after it, and notes
// their arrival on a thread of its own. Call first, before any other thread starts.
void watch_signals();
// The signal that arrived, or 0.
int interruption();
void stop_if_interrupted();  // throws Interrupted
// Ends the process as the signal would have, once everything is cleaned up.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace common
