#include "app/display_loss.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

namespace app {
namespace {

int lost_display_status = 1;

// Xlib expects this handler never to return. Nothing here may touch X or run the
// atexit handlers, and the audio device needs no goodbye: _exit is all that is safe.
int end_at_once(Display*) { _exit(lost_display_status); }

}  // namespace

void exit_when_display_lost(int status) {
  lost_display_status = status;
  XSetIOErrorHandler(end_at_once);
}

}  // namespace app
