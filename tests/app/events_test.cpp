// The shell's rule for which events end the piece.
#include <gtest/gtest.h>

#include "app/events.hpp"

namespace {

// Builds a key event whose state follows its type: SDL_KEYDOWN gives SDL_PRESSED and any other
// type gives SDL_RELEASED, so the cases cannot pair a press with a release state.
SDL_Event key_event(Uint8 type, SDLKey key) {
  SDL_Event e{};
  e.type = type;
  e.key.type = type;
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.sym = key;
  return e;
}

// Every field but the type stays zero, for events whose other fields the rule ignores.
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
  // The name printed on failure tells which case broke, since the cases share one loop.
  for (const Case& c : cases) EXPECT_EQ(app::ends_loop(c.event), c.ends) << c.name;
}

}  // namespace
