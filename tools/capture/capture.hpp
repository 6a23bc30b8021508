// The capture tool's parts: the command line, the frame schedule, offscreen drawing
// through EGL and the writers. main.cpp ties them together; the benchmark uses them one by one.
#pragma once

#include <EGL/egl.h>
#include <GL/gl.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace capture {

inline constexpr const char* program_name = "swarmsong-capture";

// A failure the tool reports in one line and ends on with status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- command line (options.cpp)

struct Options {
  std::string video_path;  // empty: no video
  std::string frames_dir;  // empty: no PNG frames
  std::string wav_path;    // empty: no WAV
  std::int64_t sample_count = 0;
  std::int64_t frame_count = 0;
  int fps = 60;
  int scale = 1;
  int jobs = 1;  // drawing contexts working side by side
};

enum class Parsed { run, help, bad };

struct ParseResult {
  Parsed status = Parsed::bad;
  Options options;
  std::string error;  // for Parsed::bad
};

ParseResult parse_command_line(int argc, const char* const* argv);
std::string usage_text();

// ---- frame schedule (schedule.cpp)

// What SDL_GetTicks would report at frame n of a loop running at fps frames per
// second, in whole milliseconds since the loop began.
std::uint32_t frame_elapsed_ms(std::int64_t frame, int fps);

// The scene time of every frame from 0, by the live loop's smoothing rule; each frame's
// time depends on all the frames before it.
std::vector<float> frame_scene_times(std::int64_t frame_count, int fps);

// ---- offscreen drawing (offscreen.cpp)

// A GL context drawing into a framebuffer object of its own, made current on one
// thread at a time.
struct Offscreen {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  GLuint framebuffer = 0;
  GLuint colour = 0;
  GLuint depth = 0;
  int width = 0;
  int height = 0;
};

// The surfaceless Mesa display, initialised. Throws Failure when EGL cannot give one.
EGLDisplay open_display();
void close_display(EGLDisplay display);

// Creates a context sharing display lists with share (or with none), makes it current
// on the calling thread and sets up the scene in it.
Offscreen create_offscreen(EGLDisplay display, EGLContext share, int width, int height);
void make_current(const Offscreen& offscreen);
void release_current(EGLDisplay display);
void destroy_offscreen(Offscreen& offscreen);

// Draws the frame at scene_time and reads it back, RGBA, bottom row first as GL keeps
// it: the writers turn it over on their way out, at no cost.
void draw_offscreen(const Offscreen& offscreen, float scene_time, std::uint8_t* rgba);

// ---- drawing in parallel (drawing.cpp)

struct Frame {
  std::int64_t index = -1;
  std::vector<std::uint8_t> rgba;  // bottom row first
  std::vector<std::uint8_t> png;   // empty unless asked for
};

// Draws one frame per scene time on jobs contexts at once and hands the frames to
// deliver strictly in order, on the calling thread. A throw from deliver stops the
// drawing and passes on. The pixel buffers are reused once deliver returns.
void draw_frames(EGLDisplay display, const std::vector<float>& scene_times, int width,
                 int height, int jobs, bool want_png,
                 const std::function<void(const Frame&)>& deliver);

// ---- files (files.cpp)

std::vector<std::int16_t> render_soundtrack(std::int64_t sample_count);

// PNG bytes of an RGBA picture stored bottom row first; alpha is dropped.
std::vector<std::uint8_t> encode_png(const std::uint8_t* rgba, int width, int height);

void write_wav(const std::string& path, const std::vector<std::int16_t>& samples);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::string frame_file_name(std::int64_t frame);  // frame_000000.png, ...

// A file made under a temporary name beside its final one, renamed by commit and
// removed otherwise. The temporary name ends as the final one does, so a program
// that reads the format from the extension sees the same one.
struct PendingFile {
  std::string final_path;
  std::string temp_path;
  bool committed = false;

  explicit PendingFile(const std::string& path);
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();
  void commit();
};

// An interrupted capture (Ctrl-C, SIGTERM, SIGHUP) removes its temporary files too.
void remove_pending_files_on_signals();

// ---- video through ffmpeg (encoder.cpp)

struct Encoder {
  std::string temp_path;   // the name ffmpeg writes
  std::string shown_path;  // the name it will have, for messages
  pid_t pid = -1;
  int frames_fd = -1;      // raw RGBA frames go here
  std::FILE* log = nullptr;  // ffmpeg's messages, read back when it fails
};

// Starts ffmpeg writing video_path from raw frames on a pipe and the soundtrack in
// wav_path; its complaints speak of shown_path.
Encoder start_encoder(const std::string& video_path, const std::string& shown_path,
                      const std::string& wav_path, int width, int height, int fps);
void encode_frame(Encoder& encoder, const std::vector<std::uint8_t>& rgba);
// Closes the pipe and waits for ffmpeg; throws when it did not finish well.
void finish_encoder(Encoder& encoder);
// Stops ffmpeg after a failure elsewhere.
void abandon_encoder(Encoder& encoder);

}  // namespace capture
