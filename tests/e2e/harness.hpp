// What the end-to-end tests need around the real program: an X server of their own, the
// program started with the test hooks preloaded, and an X client that finds its window,
// sends it input as a user would and watches it draw.
#pragma once

#include <gtest/gtest.h>  // before Xlib, whose None and Bool macros it would trip over

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/scratch.hpp"
#include "support/xserver.hpp"

namespace e2e {

using support::patience;
using support::ScratchDir;
using support::XServer;

// The real swarmsong with the test hooks preloaded (both paths compiled in by CMake), on
// the given display, or with no display at all when it is empty. It inherits the test's
// environment less any SDL_, SDL12COMPAT_, SWARMSONG_ or display settings, then gets
// SDL_AUDIODRIVER=dummy (CI machines have no sound device) and the given NAME=VALUE
// settings, which may override it. Another command may stand in for swarmsong, in the
// same environment.
class Program {
 public:
  Program(const std::string& display, const std::vector<std::string>& settings,
          const std::vector<std::string>& command = {SWARMSONG_PROGRAM});
  // Killed by its pid when it goes, if it is still running.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  // The exit status (128 + signal if killed by one), or -1 if it did not end within
  // patience, in which case it is killed.
  int wait_for_exit() { return process_.wait_for_exit(); }

 private:
  support::Process process_;
};

// The test's own connection to an X server.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // The program's top-level window once it is mapped, with the keyboard focus given to
  // it; None if the program ends or no window appears within patience.
  Window wait_for_window(Program& program);

  // Input through the XTEST extension, as from a real keyboard and mouse.
  void press_and_release(KeySym key);
  // Each key pressed and released in turn, all sent to the server together, so that the
  // program finds their events waiting in its queue at once.
  void press_and_release_together(const std::vector<KeySym>& keys);
  void move_pointer(int x, int y);
  void click(unsigned button);

  // The pixels of the window, as the X server shows them, that are not black.
  int lit_pixels(Window window);

  // What a window manager sends when the user closes the window: a WM_PROTOCOLS
  // client message carrying WM_DELETE_WINDOW.
  void request_close(Window window);

  // Waits until the program's window has shown count more frames (seen through the
  // DAMAGE extension: every buffer swap repaints the whole window); false if the
  // program ends first or the frames do not come within patience.
  bool wait_for_frames(Program& program, Window window, int count);

 private:
  Display* display_ = nullptr;
};

// What a frozen X server is to its clients: a socket for a display of its own that takes
// connections (the kernel completes them) and never answers. A client is left waiting
// inside XOpenDisplay for as long as the socket lasts.
class SilentXServer {
 public:
  SilentXServer();  // throws std::runtime_error when no display number is free
  ~SilentXServer();
  SilentXServer(const SilentXServer&) = delete;
  SilentXServer& operator=(const SilentXServer&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  // Takes the next connection and holds it; false if none comes within patience.
  bool wait_for_client();

 private:
  int listener_ = -1;
  std::vector<int> clients_;
  std::string display_;
};

// Waits until the program has stopped itself (SWARMSONG_HOOK_STOP_BEFORE): true then;
// false if it ends, or went past the point (as past_the_point tells), or patience runs out.
bool wait_until_stopped(Program& program, const std::function<bool()>& past_the_point);

// The test fixture most end-to-end tests start from: the program under an X server of its
// own, as a user starts it, with what it hands to SDL, the events it takes and the samples
// it plays recorded by the hooks, and its window found.
class LoggedProgram : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(window, None) << "no window appeared; exit status " << program.wait_for_exit();
  }

  XServer server;
  ScratchDir scratch;
  const std::string calls = scratch.file("calls");      // SWARMSONG_HOOK_CALLS
  const std::string event_log = scratch.file("events");  // SWARMSONG_HOOK_EVENTS
  const std::string audio = scratch.file("audio.s16le");  // SWARMSONG_HOOK_AUDIO
  Program program{server.display(),
                  {"SWARMSONG_HOOK_CALLS=" + calls, "SWARMSONG_HOOK_EVENTS=" + event_log,
                   "SWARMSONG_HOOK_AUDIO=" + audio}};
  XClient x{server.display()};
  const Window window = x.wait_for_window(program);
};

std::vector<std::string> read_lines(const std::string& path);
// The whole 16-bit little-endian samples in a file (a trailing odd byte is left out).
std::vector<std::int16_t> read_samples(const std::string& path);
std::vector<unsigned char> read_bytes(const std::string& path);
// 0 when the file does not exist (yet).
std::uintmax_t file_size(const std::string& path);

}  // namespace e2e
