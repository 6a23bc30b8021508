// The real swarmsong under a storm of input from a fixed seed: keys other than Escape,
// the mouse, focus moving away and back, a window passing over it, its own window hidden,
// resized and exposed. It must keep drawing, take every event SDL queues for it without
// ending, and then end with status 0 on the Escape press or the close request. And a
// small burst: events waiting together are taken one a frame, Escape in its turn.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "endings.hpp"
#include "harness.hpp"

namespace e2e {
namespace {

// SDL 1.2 event types and key symbols, as the hooks' event log writes them.
constexpr int active_event = 1;
constexpr int key_down = 2;
constexpr int mouse_motion = 4;
constexpr int button_down = 5;
constexpr int sdl_quit = 12;
constexpr int sdlk_escape = 27;
constexpr int sdlk_pause = 19;

// Pressed after the storm: once the program has taken it, it has taken every event queued
// before. SDL 1.2 queues at most 128 events and drops what comes while the queue is full,
// and the storm fills it, so the marker is pressed again every few frames until it is taken.
constexpr KeySym marker_key = XK_Pause;
constexpr int frames_between_markers = 10;

constexpr std::uint32_t storm_seed = 20240611;
constexpr int bursts = 6;
constexpr int actions_per_burst = 50;
constexpr std::chrono::milliseconds action_pause{3};  // several hundred events in seconds
constexpr int frames_between_bursts = 3;
// Ten times the frames that a full queue takes to drain: a program still drawing but no
// longer taking events fails here instead of running on.
constexpr int max_frames_to_marker = 1280;

// The storm's own connection to the X server, the program's window, a window of its own
// to pass over it, and what it holds down, so that every burst ends released.
struct Storm {
  Display* display;
  Window program_window;
  Window other_window;
  std::mt19937 random;
  std::vector<KeyCode> keys;  // every mapped key but Escape and the marker
  std::vector<KeyCode> held_keys;
  std::vector<unsigned> held_buttons;

  int below(int limit) { return static_cast<int>(random() % static_cast<std::uint32_t>(limit)); }
};

std::vector<KeyCode> storm_keys(Display* display) {
  int first = 0;
  int last = 0;
  XDisplayKeycodes(display, &first, &last);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1,
                                    &per_code);
  std::vector<KeyCode> keys;
  for (int code = first; code <= last; ++code) {
    const KeySym* syms = map + (code - first) * per_code;
    const bool mapped = std::any_of(syms, syms + per_code, [](KeySym s) { return s != NoSymbol; });
    const bool excluded = std::any_of(syms, syms + per_code, [](KeySym s) {
      return s == XK_Escape || s == marker_key || s == XK_Break;
    });
    if (mapped && !excluded) keys.push_back(static_cast<KeyCode>(code));
  }
  XFree(map);
  return keys;
}

void press_key(Storm& s) {
  const KeyCode key = s.keys[static_cast<std::size_t>(s.below(static_cast<int>(s.keys.size())))];
  if (std::find(s.held_keys.begin(), s.held_keys.end(), key) != s.held_keys.end()) return;
  XTestFakeKeyEvent(s.display, key, True, CurrentTime);
  s.held_keys.push_back(key);
}

void release_key(Storm& s) {
  if (s.held_keys.empty()) return;
  const auto at = s.held_keys.begin() + s.below(static_cast<int>(s.held_keys.size()));
  XTestFakeKeyEvent(s.display, *at, False, CurrentTime);
  s.held_keys.erase(at);
}

void move_pointer(Storm& s) {
  XTestFakeMotionEvent(s.display, DefaultScreen(s.display), s.below(640), s.below(480),
                       CurrentTime);
}

// Left, middle, right and the two side buttons, held until released.
void press_button(Storm& s) {
  constexpr unsigned buttons[] = {1, 2, 3, 8, 9};
  const unsigned button = buttons[s.below(5)];
  if (std::find(s.held_buttons.begin(), s.held_buttons.end(), button) != s.held_buttons.end()) {
    return;
  }
  XTestFakeButtonEvent(s.display, button, True, CurrentTime);
  s.held_buttons.push_back(button);
}

void release_button(Storm& s) {
  if (s.held_buttons.empty()) return;
  const auto at = s.held_buttons.begin() + s.below(static_cast<int>(s.held_buttons.size()));
  XTestFakeButtonEvent(s.display, *at, False, CurrentTime);
  s.held_buttons.erase(at);
}

// Buttons 4 to 7: the wheel, up, down, left and right.
void turn_wheel(Storm& s) {
  const unsigned button = 4 + static_cast<unsigned>(s.below(4));
  XTestFakeButtonEvent(s.display, button, True, CurrentTime);
  XTestFakeButtonEvent(s.display, button, False, CurrentTime);
}

void focus_elsewhere(Storm& s) {
  const Window to = s.below(2) == 0 ? DefaultRootWindow(s.display) : s.other_window;
  XSetInputFocus(s.display, to, RevertToPointerRoot, CurrentTime);
}

void focus_program(Storm& s) {
  XSetInputFocus(s.display, s.program_window, RevertToPointerRoot, CurrentTime);
}

// Another window over part of the program's, then gone again: exposes it.
void show_other_window(Storm& s) {
  XMoveResizeWindow(s.display, s.other_window, s.below(400), s.below(300),
                    static_cast<unsigned>(40 + s.below(400)), static_cast<unsigned>(40 + s.below(300)));
  XMapRaised(s.display, s.other_window);
}

void hide_other_window(Storm& s) { XUnmapWindow(s.display, s.other_window); }

// What minimising and restoring does to the window, without a window manager.
void hide_and_show_program(Storm& s) {
  XUnmapWindow(s.display, s.program_window);
  XMapWindow(s.display, s.program_window);
}

void resize_program(Storm& s) {
  XResizeWindow(s.display, s.program_window, static_cast<unsigned>(100 + s.below(800)),
                static_cast<unsigned>(100 + s.below(600)));
}

void restore_program_size(Storm& s) { XResizeWindow(s.display, s.program_window, 640, 480); }

void expose_program(Storm& s) {
  XClearArea(s.display, s.program_window, s.below(640), s.below(480), 0, 0, True);
}

struct Action {
  const char* name;
  int weight;  // how often, against the others
  void (*act)(Storm&);
};

constexpr Action actions[] = {
    {"press a key", 20, press_key},
    {"release a key", 18, release_key},
    {"move the pointer", 20, move_pointer},
    {"press a button", 6, press_button},
    {"release a button", 6, release_button},
    {"turn the wheel", 6, turn_wheel},
    {"focus elsewhere", 3, focus_elsewhere},
    {"focus the program", 3, focus_program},
    {"show another window", 2, show_other_window},
    {"hide the other window", 2, hide_other_window},
    {"hide and show the program", 1, hide_and_show_program},
    {"resize the program", 1, resize_program},
    {"restore the program's size", 1, restore_program_size},
    {"expose the program", 3, expose_program},
};

void act_at_random(Storm& s) {
  int total = 0;
  for (const Action& action : actions) total += action.weight;
  int pick = s.below(total);
  for (const Action& action : actions) {
    if (pick < action.weight) {
      action.act(s);
      return;
    }
    pick -= action.weight;
  }
}

// Everything released and put back as the program had it: so each burst starts afresh and
// the marker and the ending reach the program's window.
void settle(Storm& s) {
  while (!s.held_keys.empty()) release_key(s);
  while (!s.held_buttons.empty()) release_button(s);
  hide_other_window(s);
  restore_program_size(s);
  XMapWindow(s.display, s.program_window);
  focus_program(s);
  XSync(s.display, False);
}

// One event the program took from SDL_PollEvent, as the event log gives it.
struct Taken {
  int type;
  int sym;  // the key symbol or mouse button; -1 for other events
};

// The events in the log, without its frame lines.
std::vector<Taken> read_event_log(const std::string& path) {
  std::vector<Taken> taken;
  for (const std::string& line : read_lines(path)) {
    Taken event{0, -1};
    if (std::sscanf(line.c_str(), "%d %d", &event.type, &event.sym) >= 1) taken.push_back(event);
  }
  return taken;
}

bool is_marker(const Taken& event) { return event.type == key_down && event.sym == sdlk_pause; }

bool ends_program(const Taken& event) {
  return event.type == sdl_quit || (event.type == key_down && event.sym == sdlk_escape);
}

int count_of_type(const std::vector<Taken>& events, int type) {
  return static_cast<int>(std::count_if(events.begin(), events.end(),
                                        [type](const Taken& event) { return event.type == type; }));
}

class AfterAnEventStorm : public LoggedProgram, public testing::WithParamInterface<Ending> {};

TEST_P(AfterAnEventStorm, KeepsDrawingThenEndsWithStatusZero) {
  Display* const display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  Storm storm{display, window, None, std::mt19937{storm_seed}, storm_keys(display), {}, {}};
  ASSERT_GT(storm.keys.size(), 40u) << "the X server maps too few keys";
  storm.other_window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100,
                                           0, 0, WhitePixel(display, DefaultScreen(display)));

  for (int burst = 0; burst < bursts; ++burst) {
    for (int n = 0; n < actions_per_burst; ++n) {
      act_at_random(storm);
      XFlush(display);
      std::this_thread::sleep_for(action_pause);
    }
    settle(storm);
    ASSERT_TRUE(x.wait_for_frames(program, window, frames_between_bursts) || !program.running())
        << "it stopped drawing after burst " << burst;
    ASSERT_TRUE(program.running())
        << "it ended during burst " << burst << ", with status " << program.wait_for_exit();
  }
  XDestroyWindow(display, storm.other_window);
  XCloseDisplay(display);

  // The program takes at most one event a frame, so on a slow machine the storm's queue
  // takes a while: wait frame by frame, as long as frames come, for it to reach the marker.
  std::vector<Taken> storm_events;
  bool reached = false;
  for (int frames = 0; frames < max_frames_to_marker && !reached; ++frames) {
    if (frames % frames_between_markers == 0) x.press_and_release(marker_key);
    ASSERT_TRUE(x.wait_for_frames(program, window, 1))
        << "it stopped drawing while taking the storm's events; "
        << (program.running() ? "still running"
                              : "ended with status " + std::to_string(program.wait_for_exit()));
    storm_events = read_event_log(event_log);
    const auto marker = std::find_if(storm_events.begin(), storm_events.end(), is_marker);
    reached = marker != storm_events.end();
    storm_events.erase(marker, storm_events.end());
  }
  ASSERT_TRUE(program.running()) << "it ended before the " << GetParam().name
                                 << ", with status " << program.wait_for_exit();
  ASSERT_TRUE(reached) << "the marker key never reached the program";
  ASSERT_EQ(std::count_if(storm_events.begin(), storm_events.end(), ends_program), 0)
      << "the storm itself pressed Escape or asked the program to quit";
  // A storm that never reached the window would prove nothing. Much of it is dropped while
  // the queue is full (the slower the machine draws, the more), so these are floors.
  EXPECT_GE(count_of_type(storm_events, key_down), 5);
  EXPECT_EQ(count_of_type(storm_events, mouse_motion), 0)
      << "motion is ignored at the source, so it cannot crowd the queue";
  EXPECT_GE(count_of_type(storm_events, button_down), 2);
  EXPECT_GE(count_of_type(storm_events, active_event), 2) << "focus and visibility changes";

  GetParam().end(x, window);
  // The ending waits in the queue behind every marker pressed while the storm drained, up
  // to two events for each ten frames above, and the program takes one event a frame: on
  // a loaded machine that outlasts any fixed wait. So wait frame by frame while frames
  // come, as above.
  for (int frames = 0; frames < 2 * max_frames_to_marker && program.running(); ++frames) {
    if (!x.wait_for_frames(program, window, 1)) break;
  }
  EXPECT_EQ(program.wait_for_exit(), 0);
  const std::vector<Taken> all_events = read_event_log(event_log);
  ASSERT_FALSE(all_events.empty());
  EXPECT_TRUE(ends_program(all_events.back())) << "it did not end on the " << GetParam().name;
  EXPECT_EQ(std::count_if(all_events.begin(), all_events.end(), ends_program), 1);
}

INSTANTIATE_TEST_SUITE_P(Program, AfterAnEventStorm, testing::ValuesIn(endings),
                         [](const auto& test) { return std::string(test.param.name); });

// Several events wait in SDL's queue before a frame, Escape last. A frame takes one of
// them, so the program draws a frame for each event before the Escape press and ends in
// the frame that takes it, not in the first one.
TEST_F(LoggedProgram, TakesQueuedEventsOneAFrameAndEndsOnEscapeInItsTurn) {
  ASSERT_TRUE(x.wait_for_frames(program, window, 2)) << "it does not draw";

  x.press_and_release_together({XK_a, XK_s, XK_d, XK_f, XK_Escape});
  EXPECT_EQ(program.wait_for_exit(), 0);

  // As the event log writes them: each key's press and release, then the Escape press.
  const std::vector<std::string> burst{"2 97",  "3 97",  "2 115", "3 115", "2 100",
                                       "3 100", "2 102", "3 102", "2 27"};
  const std::vector<std::string> log = read_lines(event_log);
  const auto first = std::find(log.begin(), log.end(), burst.front());
  ASSERT_NE(first, log.end()) << "the program never took the burst's first key press";
  std::vector<std::string> taken;
  int frames_since_event = 1;
  for (auto line = first; line != log.end(); ++line) {
    if (*line == "frame") {
      ++frames_since_event;
      continue;
    }
    EXPECT_GT(frames_since_event, 0) << "one frame took both \"" << line[-1] << "\" and \""
                                     << *line << "\"";
    frames_since_event = 0;
    taken.push_back(*line);
  }
  EXPECT_EQ(taken, burst) << "the events taken from the burst on";
  EXPECT_EQ(frames_since_event, 0) << "it drew on after taking the Escape press";
}

}  // namespace
}  // namespace e2e
