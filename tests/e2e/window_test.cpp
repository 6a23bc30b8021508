// The real program's window as a person sees it: about a second after it appears it
// shows the scene, not black, and an Escape key press ends the program with status 0.
// The picture is read back through the X server and the key is sent with XTEST, as a
// person's would arrive.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "frame/frame.hpp"
#include "harness.hpp"

namespace e2e {
namespace {

TEST_F(LoggedProgram, ShowsTheSceneThenEndsOnEscape) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // The program's clock is the real one: a frame drawn from now on shows the scene more
  // than a second in, however slowly a busy machine drew the first frames.
  ASSERT_TRUE(x.wait_for_frames(program, window, 2) || !program.running())
      << "the window shows no new frames";
  ASSERT_TRUE(program.running()) << "it ended by itself, with status " << program.wait_for_exit();
  // The scene fills a good part of the window with spheres; 2 % is well below it.
  EXPECT_GT(x.lit_pixels(window), frame::picture_width * frame::picture_height / 50)
      << "the window is (nearly) black";

  x.press_and_release(XK_Escape);
  EXPECT_EQ(program.wait_for_exit(), 0);
}

}  // namespace
}  // namespace e2e
