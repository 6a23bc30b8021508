// The two orderly ways a user ends the program, for the tests that end it both ways.
#pragma once

#include <X11/keysym.h>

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

}  // namespace e2e
