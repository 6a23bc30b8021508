// What the piece does when its X server goes away, from start-up to the end.
#pragma once

namespace app {

// From here on, a lost connection to the X server (a logout, a dropped ssh -X, a
// server killed) ends the process at once with status. Xlib's own handler would call
// exit(), whose atexit SDL_Quit then waits forever on the dead connection, spinning
// and deaf to SIGTERM. Call it before SDL opens its display: Xlib keeps a handler it
// finds in place, and SDL sets none.
void exit_when_display_lost(int status);

// While SDL makes the window and its GL context, the GL library talks to the X server
// through a connection layer of its own that never calls Xlib's handler: a server that
// dies then makes it follow a missing reply and fault. Between these two calls a
// segmentation fault ends the process with the status above if the server is gone,
// which a connection of this program's own tells; any other fault stays a crash.
// driver is SDL's video driver; under any but x11 both calls do nothing.
void begin_window_making(const char* driver);
void end_window_making();

}  // namespace app
