// The orderly ways a user ends the program, for the tests that end it each way: the
// two through its window, and the two stop signals.
#pragma once

#include <X11/keysym.h>
#include <signal.h>

#include <ostream>

#include "harness.hpp"

namespace e2e {

struct Ending {
  const char* name;
  void (*end)(XClient&, Window);
};

inline const Ending endings[] = {
    {"EscapePress", [](XClient& x, Window) { x.press_and_release(XK_Escape); }},
    {"WindowClosedByWindowManager", [](XClient& x, Window w) { x.request_close(w); }},
};

inline void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

struct StopSignal {
  const char* name;
  int number;
};

inline const StopSignal stop_signals[] = {{"Sigterm", SIGTERM}, {"Sigint", SIGINT}};

inline void PrintTo(const StopSignal& signal, std::ostream* out) { *out << signal.name; }

// A shell ignores SIGINT for a job it starts in the background from a script, and the
// program keeps a signal ignored as it found it: a test that sends SIGINT calls this
// first, so that the program gets it at its default.
inline void hand_sigint_on_at_its_default() { signal(SIGINT, SIG_DFL); }

}  // namespace e2e
