// A larger window without any change to the program: sdl12-compat's window scaling, as
// the desktop entry's actions and the manual page offer it. The window is the scaled
// size and shows the program's own 640 x 480 frame, each pixel a square of pixels.
#include <gtest/gtest.h>  // before Xlib, whose macros clash with its names
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

constexpr int frame_width = 640;
constexpr int frame_height = 480;

struct Scaling {
  int factor;
  const char* setting;
};

const Scaling scalings[] = {{2, "2"}, {3, "3"}};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

class WindowScaling : public testing::TestWithParam<Scaling> {};

TEST_P(WindowScaling, ShowsTheFrameScaledUp) {
  const int factor = GetParam().factor;
  // Room for the largest window: a later -screen replaces the harness's 640 x 480 one.
  XServer server({"-screen", "0", "1920x1440x24"});
  ScratchDir scratch;
  const std::string frame_file = scratch.file("frame.rgba");
  // With this many frames a second the faked clock reads 0 in every frame for the
  // length of the test, so every frame is the same picture: the one read back from the
  // program's own 640 x 480 buffer before its fifth swap.
  Program program(server.display(),
                  {std::string("SDL12COMPAT_WINDOW_SCALING=") + GetParam().setting,
                   "SDL12COMPAT_SCALE_METHOD=nearest", "SWARMSONG_HOOK_FPS=1000000000",
                   "SWARMSONG_HOOK_FRAME=4", "SWARMSONG_HOOK_FRAME_FILE=" + frame_file});
  XClient x(server.display());
  const Window window = x.wait_for_window(program);
  ASSERT_NE(window, None) << "no window appeared; exit status " << program.wait_for_exit();
  ASSERT_TRUE(x.wait_for_frames(program, window, 8)) << "the window shows no frames";
  const std::vector<unsigned char> frame = read_bytes(frame_file);
  ASSERT_EQ(frame.size(), std::size_t{frame_width * frame_height * 4});

  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(server.display().c_str()));
  ASSERT_NE(display, nullptr);
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display.get(), window, &attributes));
  ASSERT_EQ(attributes.width, factor * frame_width);
  ASSERT_EQ(attributes.height, factor * frame_height);
  const std::unique_ptr<XImage, ImageDestroyer> image(
      XGetImage(display.get(), window, 0, 0, static_cast<unsigned>(attributes.width),
                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap));
  ASSERT_NE(image, nullptr);

  // The frame's rows are bottom first, as GL reads them.
  long different = 0;
  long lit = 0;
  std::string first_difference;
  for (int y = 0; y < attributes.height; ++y) {
    const int row = frame_height - 1 - y / factor;
    for (int x_ = 0; x_ < attributes.width; ++x_) {
      const unsigned char* rgba =
          &frame[static_cast<std::size_t>((row * frame_width + x_ / factor) * 4)];
      const unsigned long expected = (static_cast<unsigned long>(rgba[0]) << 16) |
                                     (static_cast<unsigned long>(rgba[1]) << 8) | rgba[2];
      const unsigned long shown = XGetPixel(image.get(), x_, y) & 0xFFFFFF;
      lit += shown != 0;
      if (shown != expected && different++ == 0) {
        first_difference = "at " + std::to_string(x_) + "," + std::to_string(y) + ": shown " +
                           std::to_string(shown) + ", frame " + std::to_string(expected);
      }
    }
  }
  EXPECT_EQ(different, 0) << "pixels that are not the frame's, first " << first_difference;
  EXPECT_GT(lit, static_cast<long>(attributes.width) * attributes.height / 50)
      << "the window is (nearly) black";
}

INSTANTIATE_TEST_SUITE_P(Program, WindowScaling, testing::ValuesIn(scalings),
                         [](const testing::TestParamInfo<Scaling>& scaling) {
                           return "Times" + std::to_string(scaling.param.factor);
                         });

}  // namespace
}  // namespace e2e
