// The real swarmsong when its X server fails it during start-up: one that goes away
// while the window is made ends it with status 4, never a crash; one that never answers
// leaves it waiting, and SIGTERM or SIGINT still end it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "endings.hpp"
#include "harness.hpp"

namespace e2e {
namespace {

constexpr int display_lost = 4;

// A point of start-up, where the program stops itself for the server to be ended.
struct Point {
  const char* name;
  const char* call;  // SWARMSONG_HOOK_STOP_BEFORE
  // The GL library's own call is its business: another version may not make it, and
  // then the window appears with no stop.
  bool may_not_come;
};

const Point start_up_points[] = {
    {"BeforeTheWindow", "SDL_SetVideoMode", false},
    // Mesa then follows the missing answer into a segmentation fault.
    {"WhileGlAsksTheServer", "xcb_query_extension_reply", true},
    {"BeforeTheAudioDevice", "SDL_OpenAudio", false},
    {"BeforeTheScene", "glGenLists", false},
};

void PrintTo(const Point& point, std::ostream* out) { *out << point.name; }

class LosesItsXServer : public testing::TestWithParam<Point> {};

TEST_P(LosesItsXServer, EndsWithStatusFour) {
  const Point& point = GetParam();
  XServer server;
  ScratchDir scratch;
  const std::string calls = scratch.file("calls");
  Program program(server.display(),
                  {std::string("SWARMSONG_HOOK_STOP_BEFORE=") + point.call,
                   "SWARMSONG_HOOK_CALLS=" + calls});
  const auto window_made = [&calls] {
    const std::vector<std::string> lines = read_lines(calls);
    return std::find(lines.begin(), lines.end(), "SDL_SetVideoMode ok") != lines.end();
  };
  const bool stopped = wait_until_stopped(program, point.may_not_come
                                                       ? std::function<bool()>(window_made)
                                                       : [] { return false; });
  if (!stopped && point.may_not_come && program.running()) {
    GTEST_SKIP() << "this GL library makes the window without " << point.call;
  }
  ASSERT_TRUE(stopped) << "it never reached " << point.call << "; exit status "
                       << program.wait_for_exit();

  server.stop();  // and waited for: every connection to it is closed now
  kill(program.pid(), SIGCONT);
  EXPECT_EQ(program.wait_for_exit(), display_lost)
      << "139 is a segmentation fault, 1 Xlib's own handler, -1 still running";
}

INSTANTIATE_TEST_SUITE_P(StartUp, LosesItsXServer, testing::ValuesIn(start_up_points),
                         [](const auto& test) { return std::string(test.param.name); });

class WaitsOnASilentXServer : public testing::TestWithParam<StopSignal> {
 protected:
  static void SetUpTestSuite() { hand_sigint_on_at_its_default(); }
};

TEST_P(WaitsOnASilentXServer, UntilAStopSignalEndsItWithStatusZero) {
  SilentXServer server;
  Program program(server.display(), {});
  // Connected means past main's first lines, the handlers in place, and stuck in start-up
  // for as long as the server keeps silent.
  ASSERT_TRUE(server.wait_for_client()) << "it never connected; exit status "
                                        << program.wait_for_exit();
  ASSERT_TRUE(program.running());
  kill(program.pid(), GetParam().number);
  EXPECT_EQ(program.wait_for_exit(), 0) << "-1: still waiting on the server";
}

INSTANTIATE_TEST_SUITE_P(StartUp, WaitsOnASilentXServer, testing::ValuesIn(stop_signals),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace e2e
