#include "app/display_loss.hpp"

#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

namespace app {
namespace {

int lost_display_status = 1;

// A connection of the program's own to the server SDL opened, read by nobody: it is
// cut when, and only when, the server goes, so it tells a lost server from a fault.
Display* witness = nullptr;
int witness_fd = -1;

// The server's end closes all its connections as it dies, but not necessarily the
// witness before the one the GL library read; a fault waits this long for it.
constexpr int witness_wait_ms = 1000;

struct sigaction fault_action_before;  // the default, or a sanitizer's; given back after

// Xlib expects this handler never to return. Nothing here may touch X or run the
// atexit handlers, and the audio device needs no goodbye: _exit is all that is safe.
int end_at_once(Display*) { _exit(lost_display_status); }

// Only async-signal-safe calls: poll, _exit, sigaction. When the server is still there,
// the action found before is put back and the fault repeats on return, to crash as it
// would have without this handler.
void end_if_display_lost(int) {
  pollfd hang_up{witness_fd, POLLRDHUP, 0};
  if (poll(&hang_up, 1, witness_wait_ms) == 1 &&
      (hang_up.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    _exit(lost_display_status);
  }
  sigaction(SIGSEGV, &fault_action_before, nullptr);
}

}  // namespace

void exit_when_display_lost(int status) {
  lost_display_status = status;
  XSetIOErrorHandler(end_at_once);
}

void begin_window_making(const char* driver) {
  if (strcasecmp(driver, "x11") != 0) return;
  witness = XOpenDisplay(nullptr);  // the server that SDL's connection reached
  if (witness == nullptr) return;
  witness_fd = ConnectionNumber(witness);
  struct sigaction action {};
  action.sa_handler = end_if_display_lost;
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &fault_action_before);
}

void end_window_making() {
  if (witness == nullptr) return;
  sigaction(SIGSEGV, &fault_action_before, nullptr);
  XCloseDisplay(witness);
  witness = nullptr;
  witness_fd = -1;
}

}  // namespace app
