// The end-to-end harness: the program's environment, and an Xlib client speaking XTEST
// and DAMAGE.
#include "harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>


namespace e2e {
namespace {

using SteadyClock = std::chrono::steady_clock;
using support::poll_interval;

// True when text begins with prefix: rfind starting at position 0 can only match there, so the
// rest of text is never searched. For example "SDL_VIDEODRIVER" with "SDL_" gives 0.
bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The program's environment: the test's, less whatever would choose its drivers or hooks.
std::vector<std::string> program_environment(const std::string& display,
                                             const std::vector<std::string>& settings) {
  // A map keeps one value per name, so a later assignment replaces an earlier one, and the final
  // list comes out sorted by name.
  std::map<std::string, std::string> env;
  // Entries with no '=' carry no name and are dropped.
  for (const auto& setting : support::environment_with({})) {
    const auto eq = setting.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = setting.substr(0, eq);
    // Names that would choose SDL's drivers, the program's hooks or a display are left out of what
    // is inherited.
    if (starts_with(name, "SDL_") || starts_with(name, "SDL12COMPAT_") ||
        starts_with(name, "SWARMSONG_") || name == "LD_PRELOAD" ||
        name == "DISPLAY" || name == "WAYLAND_DISPLAY") {
      continue;
    }
    env[name] = setting.substr(eq + 1);
  }
  // Without DISPLAY, a Wayland client still finds a compositor's default socket in the
  // runtime folder: no display means neither.
  if (display.empty()) {
    // DISPLAY was already dropped above; removing the runtime folder as well leaves no display of
    // either kind.
    env.erase("XDG_RUNTIME_DIR");
  } else {
    env["DISPLAY"] = display;
  }
  // The test's own LD_PRELOAD was dropped, so the hooks are the only library preloaded.
  env["LD_PRELOAD"] = SWARMSONG_TESTHOOKS;
  // Set before the caller's settings are applied, so a setting can still override it.
  env["SDL_AUDIODRIVER"] = "dummy";
  // In a sanitizer build the preloaded hooks come before the sanitizer's runtime.
  env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + (env["ASAN_OPTIONS"].empty() ? "" : ":") +
                        "verify_asan_link_order=0";
  // Applied last, so the caller's settings win over everything above. A setting with no '='
  // becomes a name with an empty value.
  for (const auto& setting : settings) {
    const auto eq = setting.find('=');
    env[setting.substr(0, eq)] = eq == std::string::npos ? "" : setting.substr(eq + 1);
  }
  std::vector<std::string> list;
  // Joined back into NAME=VALUE strings.
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return list;
}

// Xlib's default handler ends the process on any error; a window can vanish while it is
// being looked at, so errors are ignored and calls' results checked instead.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The pid a window's owner published in _NET_WM_PID, or -1 when the property is missing or is not
// a single 32-bit CARDINAL.
pid_t window_pid(Display* display, Window window) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  pid_t pid = -1;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &remaining, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 1) {
    // For format 32, Xlib hands items back as longs, so the data is read as an unsigned long and
    // not as a 32-bit value.
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  // Whatever Xlib allocated is freed, whether or not the checks passed.
  if (data != nullptr) XFree(data);
  return pid;
}

}  // namespace

Program::Program(const std::string& display, const std::vector<std::string>& settings,
                 const std::vector<std::string>& command)
    : process_(command, program_environment(display, settings)) {}

XClient::XClient(const std::string& display) {
  // Installed before the connection opens, so it covers every call on it. The handler is
  // process-wide.
  XSetErrorHandler(ignore_x_error);
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) throw std::runtime_error("cannot connect to X display " + display);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Every input method relies on XTEST, so its absence fails construction instead of failing
  // later.
  if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
    throw std::runtime_error("the X server has no XTEST extension");
  }
}

XClient::~XClient() { XCloseDisplay(display_); }

// Checks again after each poll_interval until a window is found, the program ends or patience runs
// out.
Window XClient::wait_for_window(Program& program) {
  const auto deadline = SteadyClock::now() + patience;
  while (program.running() && SteadyClock::now() < deadline) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = None;
    // Only the root's direct children are examined.
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
      for (unsigned int n = 0; n < count && found == None; ++n) {
        XWindowAttributes attributes;
        // The window must carry the program's pid and be viewable. The && order skips reading
        // attributes of windows that belong to others.
        if (window_pid(display_, children[n]) == program.pid() &&
            XGetWindowAttributes(display_, children[n], &attributes) &&
            attributes.map_state == IsViewable) {
          found = children[n];
        }
      }
      if (children != nullptr) XFree(children);
    }
    if (found != None) {
      // The focus makes XTEST key events reach this window. XSync makes the focus take effect
      // before the window is returned.
      XSetInputFocus(display_, found, RevertToPointerRoot, CurrentTime);
      XSync(display_, False);
      return found;
    }
    std::this_thread::sleep_for(poll_interval);
  }
  return None;
}

void XClient::press_and_release(KeySym key) {
  // Looked up in the server's current keyboard map.
  const KeyCode code = XKeysymToKeycode(display_, key);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XSync(display_, False);
}

// Each key goes down and up before the next one. A single XSync at the end sends them all at once.
void XClient::press_and_release_together(const std::vector<KeySym>& keys) {
  for (const KeySym key : keys) {
    const KeyCode code = XKeysymToKeycode(display_, key);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
  }
  XSync(display_, False);
}

void XClient::move_pointer(int x, int y) {
  // Coordinates on the default screen, relative to its root.
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XSync(display_, False);
}

void XClient::click(unsigned button) {
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

int XClient::lit_pixels(Window window) {
  XWindowAttributes attributes;
  // A window that has vanished, or an image that cannot be read, counts as 0.
  if (!XGetWindowAttributes(display_, window, &attributes)) return 0;
  XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  int lit = 0;
  for (int y = 0; y < attributes.height; ++y) {
    // Only the low 24 bits are compared, so bits above the colour do not make a pixel lit. For
    // example, 0xFF000000 counts as black.
    for (int x = 0; x < attributes.width; ++x) lit += (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
  }
  XDestroyImage(image);
  return lit;
}

void XClient::request_close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // Sent straight to the window with no event mask, so it reaches the client that created the
  // window.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XSync(display_, False);
}

bool XClient::wait_for_frames(Program& program, Window window, int count) {
  int event_base = 0;
  int error_base = 0;
  if (!XDamageQueryExtension(display_, &event_base, &error_base)) {
    throw std::runtime_error("the X server has no DAMAGE extension");
  }
  // Raw rectangles give one notify per damaged rectangle, not merged ones. The top-left test below
  // relies on that.
  const Damage damage = XDamageCreate(display_, window, XDamageReportRawRectangles);
  XSync(display_, False);
  // A swap may reach the server in several pieces; each frame repaints the top-left
  // pixel exactly once.
  int frames = 0;
  const auto deadline = SteadyClock::now() + patience;
  // Waiting on the connection lets the loop sleep until the server sends something, for at most 50
  // ms per round.
  pollfd connection{ConnectionNumber(display_), POLLIN, 0};
  while (frames < count && program.running() && SteadyClock::now() < deadline) {
    // Drains what has already arrived. It stops at count, leaving later events queued.
    while (frames < count && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != event_base + XDamageNotify) continue;
      const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
      // Only rectangles starting at the origin count, which is one per frame however the swap is
      // split.
      if (notify.area.x == 0 && notify.area.y == 0 && notify.area.width > 0 &&
          notify.area.height > 0) {
        ++frames;
      }
    }
    // The 50 ms timeout bounds how late the running and deadline checks can be.
    poll(&connection, 1, 50);
  }
  // Destroyed, so a later call starts from new damage.
  XDamageDestroy(display_, damage);
  XSync(display_, False);
  return frames >= count;
}

// Display numbers far above those of real servers and of the tests' Xvfb.
constexpr int first_silent_display = 4000;
// Display numbers tried range from 4000 to 4999.
constexpr int silent_displays = 1000;

SilentXServer::SilentXServer() {
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("no socket for a silent X server");
  // Linux's abstract names, which Xlib tries before the files in /tmp/.X11-unix: no file
  // to make or leave behind, and a name in use is refused, so parallel tests never share.
  for (int n = 0; n < silent_displays && display_.empty(); ++n) {
    // Starting at an offset from the pid makes parallel test processes try different numbers
    // first. For example, pid 12345 with n=0 gives 4000 + 345 = 4345.
    const int number = first_silent_display + (getpid() + n) % silent_displays;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays zero, which makes the name abstract. The path is written after that byte.
    const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                     "/tmp/.X11-unix/X%d", number);
    // The length counts the leading zero and the name but no trailing NUL, because an abstract
    // name is exactly these bytes.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
      // Appended to an empty string, neither ":" + ... nor = ":": GCC 12's -Wrestrict
      // misreads both at -O3.
      display_.push_back(':');
      display_ += std::to_string(number);
    }
  }
  // The socket is closed before throwing, so a failed constructor leaves no descriptor open.
  if (display_.empty() || listen(listener_, 8) != 0) {
    close(listener_);
    throw std::runtime_error("no free display for a silent X server");
  }
}

SilentXServer::~SilentXServer() {
  // Closing the held connections ends the wait of any client blocked on them.
  for (const int client : clients_) close(client);
  close(listener_);
}

bool SilentXServer::wait_for_client() {
  pollfd waiting{listener_, POLLIN, 0};
  const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(patience).count();
  // Anything but one ready descriptor means a timeout or an error: no client.
  if (poll(&waiting, 1, static_cast<int>(wait_ms)) != 1) return false;
  const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return false;
  clients_.push_back(client);
  return true;
}

// Polls the process's state in /proc until it reads as stopped.
bool wait_until_stopped(Program& program, const std::function<bool()>& past_the_point) {
  const std::string stat_path = "/proc/" + std::to_string(program.pid()) + "/stat";
  const auto deadline = SteadyClock::now() + patience;
  // past_the_point is asked every round, so the wait ends as soon as the program is known to have
  // gone past the stop.
  while (program.running() && SteadyClock::now() < deadline && !past_the_point()) {
    std::ifstream stat(stat_path);
    std::string pid, name, state;
    // The third field is the state letter. "T" means stopped by a signal.
    stat >> pid >> name >> state;  // the program's name has no spaces
    // Returns true as soon as the stopped state is seen, before past_the_point is asked again.
    if (state == "T") return true;
    std::this_thread::sleep_for(poll_interval);
  }
  return false;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // getline drops the newline. A missing file yields no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // istreambuf_iterator reads the raw bytes, whitespace included. A missing file gives an empty
  // vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::int16_t> read_samples(const std::string& path) {
  const std::vector<unsigned char> bytes = read_bytes(path);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    // Low byte first: bytes 0x34 0x12 give 0x1234, and 0xFF 0xFF give -1.
    samples[n] = static_cast<std::int16_t>(bytes[2 * n] | bytes[2 * n + 1] << 8);
  }
  return samples;
}

std::uintmax_t file_size(const std::string& path) {
  std::error_code missing;
  const std::uintmax_t size = std::filesystem::file_size(path, missing);
  // The error_code overload does not throw, so any error, not only a missing file, gives 0.
  return missing ? 0 : size;
}

}  // namespace e2e
