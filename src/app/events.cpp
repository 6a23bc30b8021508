/*
 * Judges one polled event at a time whether the frame loop ends.
 */
#include "app/events.hpp"

namespace app {

bool ends_loop(const SDL_Event& event) {
  if (event.type == SDL_QUIT) return true;
  return event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE;
}

}  // namespace app
