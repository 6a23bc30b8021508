// What the piece does when its X server goes away.
#pragma once

namespace app {

// From here on, a lost connection to the X server (a logout, a dropped ssh -X, a
// server killed) ends the process at once with status. Xlib's own handler would call
// exit(), whose atexit SDL_Quit then waits forever on the dead connection, spinning
// and deaf to SIGTERM. Call it once SDL has opened its display, so that this handler,
// not SDL's or Xlib's, is the one in place.
void exit_when_display_lost(int status);

}  // namespace app
