// Which input ends the piece.
#pragma once

#include <SDL.h>

namespace app {

// True for a press of Escape and for a quit request (the window being closed).
bool ends_loop(const SDL_Event& event);

}  // namespace app
