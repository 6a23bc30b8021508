// The shell's rule for which video driver may show the piece.
#include <gtest/gtest.h>

#include "app/drivers.hpp"

namespace {

TEST(VideoDriverRule, ADriverThatShowsNothingCountsOnlyWhenTheUserNamesIt) {
  struct Case {
    const char* driver;     // as SDL_VideoDriverName gives it
    const char* requested;  // SDL_VIDEODRIVER; null when unset
    bool usable;
  };
  const Case cases[] = {
      {"x11", nullptr, true},
      {"wayland", nullptr, true},
      {"kmsdrm", nullptr, true},
      {"x11", "x11", true},
      // SDL's own fallback where no display answers
      {"offscreen", nullptr, false},
      {"dummy", nullptr, false},
      {"evdev", nullptr, false},
      {"offscreen", "", false},
      {"offscreen", "x11", false},
      {"offscreen", "offscreen2", false},
      {"offscreen", "offscree", false},
      {"dummy", "dummy-x", false},
      // named by the user, alone, in another case or in a list
      {"offscreen", "offscreen", true},
      {"dummy", "dummy", true},
      {"evdev", "evdev", true},
      {"offscreen", "OffScreen", true},
      {"offscreen", "x11,offscreen", true},
      {"offscreen", "offscreen,x11", true},
      {"dummy", "wayland,dummy,x11", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::video_driver_usable(c.driver, c.requested), c.usable)
        << c.driver << " with SDL_VIDEODRIVER " << (c.requested ? c.requested : "unset");
  }
}

}  // namespace
