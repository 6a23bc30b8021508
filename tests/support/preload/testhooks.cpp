// swarmsong_testhooks: a test-only library, LD_PRELOADed into the real swarmsong, that
// records what the program hands to SDL and GL and the events it takes, and fakes its
// clock. It changes nothing unless one of its environment variables is set:
//
//   SWARMSONG_HOOK_AUDIO=FILE
//       Wraps the callback given to SDL_OpenAudio and appends every byte it produces
//       to FILE: the raw stream, signed 16-bit little-endian samples as the program
//       wrote them, before SDL converts or resamples anything. Each buffer is written
//       with write(2) as soon as the callback returns, so FILE is complete up to the
//       last whole buffer whether the program exits normally or is killed (SIGTERM).
//
//   SWARMSONG_HOOK_CALLS=FILE
//       Appends one line per call of SDL_Init, SDL_SetVideoMode, SDL_OpenAudio,
//       SDL_PauseAudio, glGenLists and SDL_CloseAudio, in call order: the function
//       name, a space and a short result:
//           SDL_Init <return value>           SDL_SetVideoMode ok|null
//           SDL_PauseAudio <pause_on argument>
//           glGenLists <first list name>      SDL_CloseAudio
//           SDL_OpenAudio freq=<Hz> format=0x<hex> channels=<n> samples=<n> -> <return value>
//       The SDL_OpenAudio line gives the request as the program made it, before SDL
//       adjusts anything (format 0x8010 is AUDIO_S16LSB); "SDL_OpenAudio null -> ..."
//       when it passes no request.
//
//   SWARMSONG_HOOK_EVENTS=FILE
//       Appends one line per event SDL_PollEvent hands the program: the SDL 1.2 event
//       type, and for key and mouse-button events a space and the key symbol or button
//       ("2 27" is an Escape press, "5 2" a middle-button press), and a line "frame"
//       after each buffer swap, so the log shows which events a frame took.
//
//   SWARMSONG_HOOK_FPS=F    (F > 0, may have a fraction)
//       Fakes SDL_GetTicks: the first call (the start tick) returns 0, the call made
//       in frame n = 0, 1, ... (the (n+2)-th call) returns floor(n * 1000 / F).
//
//   SWARMSONG_HOOK_FRAME=N with SWARMSONG_HOOK_FRAME_FILE=FILE
//       In the N-th call (0-based) of SDL_GL_SwapBuffers, before the real swap, reads
//       the back buffer, 640 x 480 as GL_RGBA / GL_UNSIGNED_BYTE with rows bottom
//       first as glReadPixels gives them, and writes those 1,228,800 bytes to FILE
//       (through FILE.partial and a rename, so FILE appears complete or not at all).
//   SWARMSONG_HOOK_EXIT_AFTER_FRAME=1    (any value but 0)
//       Additionally ends the program with exit(0) right after FILE is written.
//
//   SWARMSONG_HOOK_STOP_BEFORE=NAME
//       Stops the program (SIGSTOP) just before its first call of NAME, so that a test
//       can change its world at that exact point of start-up, then continue it. NAME is
//       SDL_SetVideoMode, SDL_OpenAudio or glGenLists, or xcb_query_extension_reply: Mesa's
//       GLX library waiting on the X server's answer about an extension while SDL makes
//       the window.
//
// Only calls made from outside the library that implements a function are seen:
// SDL's own internal calls (SDL_Quit closing the audio device at exit, say) pass
// through unrecorded and uncounted. Files are opened on first use; AUDIO, CALLS and
// EVENTS append, one write(2) a buffer or a line, so a file is complete up to the last
// one even if the program is killed, and a test gives each run a fresh path. A
// malformed value ends the program with status 125 and a message on stderr.
#include <GL/gl.h>
#include <SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int frame_width = 640;   // pixels; the program's window size
constexpr int frame_height = 480;
constexpr int malformed_setting_status = 125;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "swarmsong_testhooks: %s\n", message.c_str());
  _exit(malformed_setting_status);
}

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

struct Settings {
  const char* audio_file = env("SWARMSONG_HOOK_AUDIO");
  const char* calls_file = env("SWARMSONG_HOOK_CALLS");
  const char* events_file = env("SWARMSONG_HOOK_EVENTS");
  double fps = 0;             // 0: the real clock
  long long frame = -1;       // -1: no frame is read back
  const char* frame_file = env("SWARMSONG_HOOK_FRAME_FILE");
  bool exit_after_frame = false;
  const char* stop_before = env("SWARMSONG_HOOK_STOP_BEFORE");

  Settings() {
    if (const char* text = env("SWARMSONG_HOOK_FPS")) {
      char* end = nullptr;
      fps = std::strtod(text, &end);
      if (*end != '\0' || !(fps > 0) || !std::isfinite(fps)) {
        fail(std::string("SWARMSONG_HOOK_FPS must be a positive number, not ") + text);
      }
    }
    if (const char* text = env("SWARMSONG_HOOK_FRAME")) {
      char* end = nullptr;
      frame = std::strtoll(text, &end, 10);
      if (*end != '\0' || frame < 0) {
        fail(std::string("SWARMSONG_HOOK_FRAME must be a frame number, not ") + text);
      }
      if (frame_file == nullptr) fail("SWARMSONG_HOOK_FRAME needs SWARMSONG_HOOK_FRAME_FILE");
    }
    const char* exit_text = env("SWARMSONG_HOOK_EXIT_AFTER_FRAME");
    exit_after_frame = exit_text != nullptr && std::strcmp(exit_text, "0") != 0;
  }
};

const Settings& settings() {
  static const Settings read_once;
  return read_once;
}

// The definition that this library hides: the next one in the lookup order.
template <typename Function>
Function next_definition(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) fail(std::string("no definition of ") + name + " after this library");
  return reinterpret_cast<Function>(symbol);
}

// True when the call was made by the library that defines real_function itself.
bool internal_call(void* real_function, const void* return_address) {
  Dl_info real{};
  Dl_info caller{};
  return dladdr(real_function, &real) != 0 && dladdr(return_address, &caller) != 0 &&
         real.dli_fbase == caller.dli_fbase;
}

void write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a full disk in a test shows as a short file
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

int open_for_append(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
  return fd;
}

void log_call(const std::string& line) {
  if (settings().calls_file == nullptr) return;
  static const int fd = open_for_append(settings().calls_file);
  write_all(fd, (line + '\n').data(), line.size() + 1);  // one write: one whole line
}

void log_event_line(const char* line, std::size_t length) {
  static const int fd = open_for_append(settings().events_file);
  write_all(fd, line, length);  // one write: one whole line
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
  log_event_line(line, static_cast<std::size_t>(length));
}

// The program's audio callback and the file its output goes to (one device in SDL 1.2).
void (*program_callback)(void*, Uint8*, int) = nullptr;
int audio_fd = -1;

void recording_callback(void* userdata, Uint8* stream, int len) {
  program_callback(userdata, stream, len);
  if (len > 0) write_all(audio_fd, stream, static_cast<std::size_t>(len));
}

// The fields of an audio request that decide pitch and tempo: a wrong rate or channel
// count plays every sample at the wrong speed.
std::string audio_request(const SDL_AudioSpec* request) {
  if (request == nullptr) return "null";
  char text[96];
  std::snprintf(text, sizeof text, "freq=%d format=0x%04x channels=%u samples=%u", request->freq,
                static_cast<unsigned>(request->format), static_cast<unsigned>(request->channels),
                static_cast<unsigned>(request->samples));
  return text;
}

void write_back_buffer(const char* path) {
  using ReadPixels = void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
  // Found in the program's GL library; this library links no GL of its own.
  static const auto read_pixels = reinterpret_cast<ReadPixels>(dlsym(RTLD_DEFAULT, "glReadPixels"));
  if (read_pixels == nullptr) fail("glReadPixels not found in the program");
  std::vector<unsigned char> pixels(std::size_t{4} * frame_width * frame_height);
  read_pixels(0, 0, frame_width, frame_height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());

  const std::string partial = std::string(path) + ".partial";
  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot open " + partial + ": " + std::strerror(errno));
  write_all(fd, pixels.data(), pixels.size());
  close(fd);
  if (std::rename(partial.c_str(), path) != 0) fail(std::string("cannot create ") + path);
}

void stop_if_before(const char* function) {
  const char* name = settings().stop_before;
  static std::atomic<bool> stopped{false};
  if (name != nullptr && std::strcmp(name, function) == 0 && !stopped.exchange(true)) {
    raise(SIGSTOP);
  }
}

}  // namespace

extern "C" {

int SDL_Init(Uint32 flags) {
  static const auto real = next_definition<int (*)(Uint32)>("SDL_Init");
  const int result = real(flags);
  if (!internal_call(reinterpret_cast<void*>(real), __builtin_return_address(0))) {
    log_call("SDL_Init " + std::to_string(result));
  }
  return result;
}

SDL_Surface* SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags) {
  static const auto real =
      next_definition<SDL_Surface* (*)(int, int, int, Uint32)>("SDL_SetVideoMode");
  if (!internal_call(reinterpret_cast<void*>(real), __builtin_return_address(0))) {
    stop_if_before("SDL_SetVideoMode");
  }
  SDL_Surface* const surface = real(width, height, bpp, flags);
  if (!internal_call(reinterpret_cast<void*>(real), __builtin_return_address(0))) {
    log_call(surface != nullptr ? "SDL_SetVideoMode ok" : "SDL_SetVideoMode null");
  }
  return surface;
}

int SDL_OpenAudio(SDL_AudioSpec* desired, SDL_AudioSpec* obtained) {
  static const auto real =
      next_definition<int (*)(SDL_AudioSpec*, SDL_AudioSpec*)>("SDL_OpenAudio");
  if (internal_call(reinterpret_cast<void*>(real), __builtin_return_address(0))) {
    return real(desired, obtained);
  }
  stop_if_before("SDL_OpenAudio");
  // Read before the call: without a record for the granted values, SDL writes them
  // into the request.
  const std::string request = audio_request(desired);
  int result = 0;
  if (settings().audio_file != nullptr && desired != nullptr && desired->callback != nullptr) {
    if (audio_fd < 0) audio_fd = open_for_append(settings().audio_file);
    program_callback = desired->callback;
    SDL_AudioSpec wrapped = *desired;  // the program's record stays as it made it
    wrapped.callback = recording_callback;
    result = real(&wrapped, obtained);
    if (obtained == nullptr) {  // SDL reports the granted values in desired then
      wrapped.callback = desired->callback;
      *desired = wrapped;
    }
  } else {
    result = real(desired, obtained);
  }
  log_call("SDL_OpenAudio " + request + " -> " + std::to_string(result));
  return result;
}

void SDL_PauseAudio(int pause_on) {
  static const auto real = next_definition<void (*)(int)>("SDL_PauseAudio");
  real(pause_on);
  if (!internal_call(reinterpret_cast<void*>(real), __builtin_return_address(0))) {
    log_call("SDL_PauseAudio " + std::to_string(pause_on));
  }
}

void SDL_CloseAudio(void) {
  static const auto real = next_definition<void (*)()>("SDL_CloseAudio");
  real();
  if (!internal_call(reinterpret_cast<void*>(real), __builtin_return_address(0))) {
    log_call("SDL_CloseAudio");
  }
}

GLuint glGenLists(GLsizei range) {
  static const auto real = next_definition<GLuint (*)(GLsizei)>("glGenLists");
  if (!internal_call(reinterpret_cast<void*>(real), __builtin_return_address(0))) {
    stop_if_before("glGenLists");
  }
  const GLuint first = real(range);
  if (!internal_call(reinterpret_cast<void*>(real), __builtin_return_address(0))) {
    log_call("glGenLists " + std::to_string(first));
  }
  return first;
}

Uint32 SDL_GetTicks(void) {
  static const auto real = next_definition<Uint32 (*)()>("SDL_GetTicks");
  const double fps = settings().fps;
  if (fps == 0 || internal_call(reinterpret_cast<void*>(real), __builtin_return_address(0))) {
    return real();
  }
  static std::atomic<std::uint64_t> program_calls{0};
  const std::uint64_t call = program_calls++;
  if (call == 0) return 0;  // the start tick
  const double frame = static_cast<double>(call - 1);
  return static_cast<Uint32>(static_cast<std::uint64_t>(std::floor(frame * 1000.0 / fps)));
}

int SDL_PollEvent(SDL_Event* event) {
  static const auto real = next_definition<int (*)(SDL_Event*)>("SDL_PollEvent");
  const int taken = real(event);
  if (taken == 1 && event != nullptr && settings().events_file != nullptr &&
      !internal_call(reinterpret_cast<void*>(real), __builtin_return_address(0))) {
    log_event(*event);
  }
  return taken;
}

void SDL_GL_SwapBuffers(void) {
  static const auto real = next_definition<void (*)()>("SDL_GL_SwapBuffers");
  const Settings& hooks = settings();
  const bool program_swap =
      (hooks.frame >= 0 || hooks.events_file != nullptr) &&
      !internal_call(reinterpret_cast<void*>(real), __builtin_return_address(0));
  if (hooks.frame >= 0 && program_swap) {
    static std::atomic<long long> program_swaps{0};
    if (program_swaps++ == hooks.frame) {
      write_back_buffer(hooks.frame_file);
      if (hooks.exit_after_frame) std::exit(0);
    }
  }
  real();
  if (hooks.events_file != nullptr && program_swap) {
    static constexpr char frame[] = "frame\n";
    log_event_line(frame, sizeof frame - 1);
  }
}

// Mesa's GLX library asking the X server about an extension while SDL makes the window,
// seen because the call crosses libraries. The XCB types are passed as what they are in
// the ABI: a pointer, a 32-bit sequence number, a pointer.
void* xcb_query_extension_reply(void* connection, unsigned int cookie, void** error) {
  static const auto real =
      next_definition<void* (*)(void*, unsigned int, void**)>("xcb_query_extension_reply");
  Dl_info caller{};
  if (dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != nullptr &&
      std::strstr(caller.dli_fname, "libGLX_mesa") != nullptr) {
    stop_if_before("xcb_query_extension_reply");
  }
  return real(connection, cookie, error);
}

}  // extern "C"
