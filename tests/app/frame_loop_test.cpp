// The shell's rules: which events end the piece, and how the scene clock follows
// the wall clock.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/events.hpp"

namespace {

SDL_Event key_event(Uint8 type, SDLKey key) {
  SDL_Event e{};
  e.type = type;
  e.key.type = type;
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.sym = key;
  return e;
}

SDL_Event plain_event(Uint8 type) {
  SDL_Event e{};
  e.type = type;
  return e;
}

TEST(QuitRule, OnlyAnEscapePressOrAQuitRequestEndsTheLoop) {
  struct Case {
    const char* name;
    SDL_Event event;
    bool ends;
  };
  const Case cases[] = {
      {"Escape pressed", key_event(SDL_KEYDOWN, SDLK_ESCAPE), true},
      {"window closed", plain_event(SDL_QUIT), true},
      {"Escape released", key_event(SDL_KEYUP, SDLK_ESCAPE), false},
      {"another key pressed", key_event(SDL_KEYDOWN, SDLK_q), false},
      {"space pressed", key_event(SDL_KEYDOWN, SDLK_SPACE), false},
      {"another key released", key_event(SDL_KEYUP, SDLK_RETURN), false},
      {"mouse moved", plain_event(SDL_MOUSEMOTION), false},
      {"mouse button", plain_event(SDL_MOUSEBUTTONDOWN), false},
      {"focus changed", plain_event(SDL_ACTIVEEVENT), false},
      {"window exposed", plain_event(SDL_VIDEOEXPOSE), false},
  };
  for (const Case& c : cases) EXPECT_EQ(app::ends_loop(c.event), c.ends) << c.name;
}

TEST(SceneClock, FirstFrameIsAQuarterOfTheElapsedTime) {
  struct Case {
    std::uint32_t elapsed_ms;
    float scene_time;
  };
  const Case cases[] = {{0, 0.0f}, {4, 1.0f}, {16, 4.0f}, {1000, 250.0f}, {3, 0.75f}};
  for (const Case& c : cases) EXPECT_EQ(app::advance_scene_time(0, c.elapsed_ms), c.scene_time);
}

TEST(SceneClock, AfterAStallAQuarterOfTheGapClosesEachFrame) {
  // Caught up at 1000 ms, then a frame arrives 1000 ms late.
  float t = 1000;
  const float expected[] = {1250.0f, 1437.5f, 1578.125f, 1683.59375f};
  for (float e : expected) {
    t = app::advance_scene_time(t, 2000);
    EXPECT_EQ(t, e);
  }
  EXPECT_LT(t, 2000.0f) << "never reaches the wall clock at once";
}

TEST(SceneClock, ElapsedTimeWrapsLikeTheTimer) {
  // The elapsed milliseconds are an unsigned difference of two 32-bit ticks, so the
  // clock goes on smoothly when the timer wraps after 49 days.
  const std::uint32_t start = 0xFFFFFF00u;
  const std::uint32_t now = 0x00000100u;
  EXPECT_EQ(app::advance_scene_time(0, now - start), 128.0f);
}

TEST(SceneClock, TheBlendIsRoundedOnceToFloat) {
  // 0.25 * 1 + 0.75 * 16777215 = 12582911.5 in double, a tie that rounds to 12582912.
  // Rounding 0.75 * 16777215 to float first would lose the quarter and give 12582911.
  EXPECT_EQ(app::advance_scene_time(16777215.0f, 1), 12582912.0f);
}

}  // namespace
