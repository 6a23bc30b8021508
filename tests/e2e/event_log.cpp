// swarmsong_eventlog: a test-only library, LD_PRELOADed into the real swarmsong beside the
// test hooks, that shows which events the program took. With SWARMSONG_EVENT_LOG=FILE it
// appends one line per event SDL_PollEvent hands the program: the SDL 1.2 event type, and
// for key and mouse-button events a space and the key symbol or button ("2 27" is an
// Escape press, "5 2" a middle-button press), and a line "frame" after each buffer swap,
// so the log shows which events a frame took. One write(2) a line, so FILE is complete up
// to the last event taken even if the program is killed.
#include <SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int log_fd() {
  static const int fd = [] {
    const char* path = std::getenv("SWARMSONG_EVENT_LOG");
    return path != nullptr && path[0] != '\0'
               ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
               : -1;
  }();
  return fd;
}

void write_line(const char* line, int length) {
  // A failed write shows in the test as a line missing from the log.
  if (write(log_fd(), line, static_cast<std::size_t>(length)) < 0) return;
}

void log_event(const SDL_Event& event) {
  char line[32];
  int length = 0;
  if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
    length = std::snprintf(line, sizeof line, "%d %d\n", event.type,
                           static_cast<int>(event.key.keysym.sym));
  } else if (event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEBUTTONUP) {
    length = std::snprintf(line, sizeof line, "%d %d\n", event.type, event.button.button);
  } else {
    length = std::snprintf(line, sizeof line, "%d\n", event.type);
  }
  write_line(line, length);
}

}  // namespace

extern "C" int SDL_PollEvent(SDL_Event* event) {
  static const auto real = reinterpret_cast<int (*)(SDL_Event*)>(dlsym(RTLD_NEXT, "SDL_PollEvent"));
  const int taken = real(event);
  if (taken == 1 && event != nullptr && log_fd() >= 0) log_event(*event);
  return taken;
}

extern "C" void SDL_GL_SwapBuffers(void) {
  static const auto real = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "SDL_GL_SwapBuffers"));
  real();
  static constexpr char frame[] = "frame\n";
  if (log_fd() >= 0) write_line(frame, sizeof frame - 1);
}
