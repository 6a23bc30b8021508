// Which video driver may show the piece.
#pragma once

namespace app {

// True when the piece may play on the SDL video driver named driver. Where no display
// answers, SDL falls back on a driver that draws where nobody sees it, and the piece
// would play its music from no window at all; such a driver counts only when the user
// names it in requested: the value of SDL_VIDEODRIVER, null when unset, read as SDL
// reads it (a comma-separated list, case ignored).
bool video_driver_usable(const char* driver, const char* requested);

}  // namespace app
