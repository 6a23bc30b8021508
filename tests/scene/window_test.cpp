// The real program under an X server of its own (the test runs inside with-xvfb):
// about a second after its window appears the window shows the scene, not black, and
// an Escape key press ends the program with status 0. The picture is read back
// through the X server and the key is sent with XTEST, as a person's would arrive.
// gtest first: Xlib's macros None and Bool would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "frame/frame.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int window_width = frame::picture_width, window_height = frame::picture_height;

// The program, started with the dummy audio driver; killed if a check stops the test
// while it still runs.
class Program {
 public:
  explicit Program(const char* path) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test, however it ends
      setenv("SDL_AUDIODRIVER", "dummy", 1);  // no sound device in a test
      execl(path, path, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }

  // The wait status once the program has ended, nothing while it runs.
  std::optional<int> poll() {
    int status;
    if (!exit_status_ && waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = status;
    return exit_status_;
  }

  std::optional<int> wait_for_end(Clock::duration limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (poll()) break;
    }
    return poll();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// The program's window: with no window manager, a mapped top-level window of the
// piece's size.
Window find_window(Display* display) {
  Window root_return, parent, *children = nullptr;
  unsigned count = 0;
  Window found = None;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && found == None; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable &&
          a.width == window_width && a.height == window_height) {
        found = children[i];
      }
    }
    XFree(children);
  }
  return found;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

TEST(RunningProgram, ShowsTheSceneThenEndsOnEscape) {
  const char* path = std::getenv("SWARMSONG_PROGRAM");
  ASSERT_NE(path, nullptr) << "SWARMSONG_PROGRAM names the program to run";
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  ASSERT_NE(display, nullptr) << "no X server; run under with-xvfb";
  int event_base, error_base, major, minor;
  ASSERT_TRUE(XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor));

  Program program(path);
  ASSERT_TRUE(program.started());

  Window window = None;
  for (const auto end = Clock::now() + 20s; window == None && Clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    ASSERT_FALSE(program.poll()) << "the program ended before showing a window";
    window = find_window(display.get());
  }
  ASSERT_NE(window, None) << "no " << window_width << " x " << window_height << " window";

  std::this_thread::sleep_for(1200ms);
  ASSERT_FALSE(program.poll()) << "the program ended by itself";

  XImage* image = XGetImage(display.get(), window, 0, 0, window_width, window_height,
                            AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  int lit = 0;
  for (int y = 0; y < window_height; ++y) {
    for (int x = 0; x < window_width; ++x) {
      lit += (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
    }
  }
  XDestroyImage(image);
  // The scene fills a good part of the window with spheres; 2 % is well below it.
  EXPECT_GT(lit, window_width * window_height / 50) << "the window is (nearly) black";

  // Escape, as typed into the window.
  XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
  const KeyCode escape = XKeysymToKeycode(display.get(), XK_Escape);
  XTestFakeKeyEvent(display.get(), escape, True, CurrentTime);
  XTestFakeKeyEvent(display.get(), escape, False, CurrentTime);
  XFlush(display.get());

  const std::optional<int> status = program.wait_for_end(10s);
  ASSERT_TRUE(status.has_value()) << "Escape did not end the program within 10 s";
  ASSERT_TRUE(WIFEXITED(*status)) << "the program was killed by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
