// The scene clock: how the picture's time follows the wall clock.
#include <gtest/gtest.h>

#include "frame/frame.hpp"

namespace {

TEST(SceneClock, FirstFrameIsAQuarterOfTheElapsedTime) {
  struct Case {
    std::uint32_t elapsed_ms;
    float scene_time;
  };
  const Case cases[] = {{0, 0.0f}, {4, 1.0f}, {16, 4.0f}, {1000, 250.0f}, {3, 0.75f}};
  for (const Case& c : cases) EXPECT_EQ(frame::advance_scene_time(0, c.elapsed_ms), c.scene_time);
}

TEST(SceneClock, AfterAStallAQuarterOfTheGapClosesEachFrame) {
  // Caught up at 1000 ms, then a frame arrives 1000 ms late.
  float t = 1000;
  const float expected[] = {1250.0f, 1437.5f, 1578.125f, 1683.59375f};
  for (float e : expected) {
    t = frame::advance_scene_time(t, 2000);
    EXPECT_EQ(t, e);
  }
  EXPECT_LT(t, 2000.0f) << "never reaches the wall clock at once";
}

TEST(SceneClock, ElapsedTimeWrapsLikeTheTimer) {
  // The elapsed milliseconds are an unsigned difference of two 32-bit ticks, so the
  // clock goes on smoothly when the timer wraps after 49 days.
  const std::uint32_t start = 0xFFFFFF00u;
  const std::uint32_t now = 0x00000100u;
  EXPECT_EQ(frame::advance_scene_time(0, now - start), 128.0f);
}

TEST(SceneClock, TheBlendIsRoundedOnceToFloat) {
  // 0.25 * 1 + 0.75 * 16777215 = 12582911.5 in double, a tie that rounds to 12582912.
  // Rounding 0.75 * 16777215 to float first would lose the quarter and give 12582911.
  EXPECT_EQ(frame::advance_scene_time(16777215.0f, 1), 12582912.0f);
}

}  // namespace
