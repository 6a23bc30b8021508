// The video: raw frames piped into ffmpeg, and the soundtrack on a second pipe, fed by a
// thread of its own so that neither input can hold up the other. ffmpeg is started from
// an argument vector (never a shell, so no file name can change the command), in a
// process group of its own, so that a Ctrl-C meant for the capture reaches it only
// through the capture, which stops it and waits for it before removing any file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "capture.hpp"
#include "synth/synth.hpp"

extern char** environ;

namespace capture {
namespace {

constexpr int sound_fd = 3;  // ffmpeg reads the soundtrack as pipe:3
// How long ffmpeg may take no frame, or take to finish after the last, before it is
// taken for hung; the environment can shorten it for tests.
constexpr int default_stall_seconds = 60;
constexpr auto grace_after_sigterm = std::chrono::seconds(2);
constexpr int frames_pipe_bytes = 1 << 20;  // the most an unprivileged process may ask
// ffmpeg allocates a packet for every frame it reads and frees it again; with glibc's
// defaults each is mapped and unmapped, and every page faulted in anew: a third of
// ffmpeg's CPU time here. Kept in its heap, they are reused. A user's own setting stands.
constexpr const char* ffmpeg_malloc_tunables =
    "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=134217728";

struct Codecs {
  std::string_view extension;
  const char* format;  // ffmpeg's name for the container, for a stream
  bool sends_yuv;      // frames go as 4:2:0 YUV, converted here, rather than as RGBA
  std::array<const char*, 8> arguments;
};

// Containers with a choice made here; any other name gets ffmpeg's own defaults.
// x264's "superfast" at its default quality (CRF 23) takes about a third less CPU than
// "veryfast" and, on these frames, keeps more of the picture (SSIM 0.961 against 0.956
// over ten seconds of the piece), at about twice the bit rate, 2.6 Mbit/s at 640 x 480:
// the CPU it leaves is what lets drawing keep the cores.
constexpr std::array<Codecs, 3> chosen_codecs = {{
    {".mp4", "mp4", true,
     {"-c:v", "libx264", "-preset", "superfast", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
    {".mov", "mov", true,
     {"-c:v", "libx264", "-preset", "superfast", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
    // Lossless both ways; the alpha channel is always opaque, so it is left out.
    {".mkv", "matroska", false,
     {"-c:v", "ffv1", "-pix_fmt", "bgr0", "-c:a", "flac", "-level", "3"}},
}};
// A stream has no seeking back, and the name may say nothing (/dev/stdout): Matroska
// unless the name asks for another, MP4 and MOV in fragments.
constexpr const Codecs& stream_default = chosen_codecs[2];

// Studio-range BT.601, as ffmpeg converts RGB for H.264, in 16-bit fixed point.
constexpr std::int32_t luma_red = 16829, luma_green = 33039, luma_blue = 6416;
constexpr std::int32_t blue_red = -9714, blue_green = -19070, blue_blue = 28784;
constexpr std::int32_t red_red = 28784, red_green = -24103, red_blue = -4681;

// RGBA rows, bottom first, to the three planes of 4:2:0 YUV, top first: each chroma
// sample from the sum of its 2 x 2 block. Done on this side of the pipe, it sends
// ffmpeg less than half the bytes and spares it a conversion slower than this one.
void rgba_to_yuv420(const std::uint8_t* rgba, int width, int height, std::uint8_t* yuv) {
  std::uint8_t* luma = yuv;
  std::uint8_t* blue = luma + static_cast<std::size_t>(width) * height;
  std::uint8_t* red = blue + static_cast<std::size_t>(width / 2) * (height / 2);
  const auto row = [&](int y) { return rgba + static_cast<std::size_t>(height - 1 - y) * width * 4; };
  for (int y = 0; y < height; y += 2) {
    const std::uint8_t* upper = row(y);
    const std::uint8_t* lower = row(y + 1);
    std::uint8_t* luma_upper = luma + static_cast<std::size_t>(y) * width;
    std::uint8_t* luma_lower = luma_upper + width;
    std::uint8_t* blue_row = blue + static_cast<std::size_t>(y / 2) * (width / 2);
    std::uint8_t* red_row = red + static_cast<std::size_t>(y / 2) * (width / 2);
    for (int x = 0; x < width; x += 2) {
      std::int32_t r = 0, g = 0, b = 0;
      for (const auto& [in, out] : {std::pair{upper, luma_upper}, std::pair{lower, luma_lower}}) {
        for (int dx = 0; dx < 2; ++dx) {
          const std::uint8_t* p = in + (x + dx) * 4;
          out[x + dx] = static_cast<std::uint8_t>(
              (luma_red * p[0] + luma_green * p[1] + luma_blue * p[2] + (16 << 16) + (1 << 15)) >> 16);
          r += p[0];
          g += p[1];
          b += p[2];
        }
      }
      blue_row[x / 2] = static_cast<std::uint8_t>(
          (blue_red * r + blue_green * g + blue_blue * b + (128 << 18) + (1 << 17)) >> 18);
      red_row[x / 2] = static_cast<std::uint8_t>(
          (red_red * r + red_green * g + red_blue * b + (128 << 18) + (1 << 17)) >> 18);
    }
  }
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

const Codecs* codecs_for(std::string_view path) {
  for (const Codecs& c : chosen_codecs) {
    if (ends_with(path, c.extension)) return &c;
  }
  return nullptr;
}

int stall_seconds() {
  const char* text = std::getenv("SWARMSONG_CAPTURE_STALL_SECONDS");
  if (text == nullptr || *text == '\0' || std::strspn(text, "0123456789") != std::strlen(text) ||
      std::strlen(text) > 4) {
    return default_stall_seconds;
  }
  const int s = std::atoi(text);
  return s > 0 ? s : default_stall_seconds;
}

// The exit status, -1 for an ending by a signal, or nothing while it runs.
std::optional<int> exit_status_now(pid_t pid) {
  int status = 0;
  pid_t r = 0;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Encoder::Encoder(const Output& video, const Options& o, int width, int height)
    : shown_path_(video.path()), stall_seconds_(stall_seconds()) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string rate = std::to_string(o.fps);
  const std::string sample_rate = std::to_string(synth::sample_rate);
  const Codecs* codecs = codecs_for(video.path());
  if (video.is_stream() && codecs == nullptr) codecs = &stream_default;
  sends_yuv_ = codecs != nullptr && codecs->sends_yuv;
  width_ = width;
  height_ = height;
  std::vector<const char*> args = {
      "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
      "-f", "rawvideo", "-pix_fmt", sends_yuv_ ? "yuv420p" : "rgba", "-video_size", size.c_str(),
      "-framerate", rate.c_str(), "-i", "pipe:0",
      "-f", "s16le", "-ar", sample_rate.c_str(), "-ac", "1", "-i", "pipe:3",
      "-map", "0:v", "-map", "1:a"};
  // RGBA frames come bottom row first; vflip only turns the row stride round.
  if (!sends_yuv_) args.insert(args.end(), {"-vf", "vflip"});
  if (codecs != nullptr) args.insert(args.end(), codecs->arguments.begin(), codecs->arguments.end());
  if (video.is_stream()) {
    args.insert(args.end(), {"-f", codecs->format});
    if (codecs->format != stream_default.format) {
      args.insert(args.end(), {"-movflags", "frag_keyframe+empty_moov"});
    }
    given_path_ = "pipe:1";
  } else {
    // "file:" keeps a name that starts with a dash or holds a colon a plain file name.
    given_path_ = "file:" + video.temp_path();
  }
  args.push_back(given_path_.c_str());
  args.push_back(nullptr);

  log_ = std::tmpfile();
  if (log_ == nullptr) {
    throw Failure(std::string("cannot make a log file for ffmpeg: ") + std::strerror(errno));
  }
  std::array<int, 2> frames_pipe{-1, -1};
  std::array<int, 2> sound_pipe{-1, -1};
  if (pipe2(frames_pipe.data(), O_CLOEXEC) != 0 || pipe2(sound_pipe.data(), O_CLOEXEC) != 0) {
    const int error = errno;
    for (const int fd : {frames_pipe[0], frames_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
    throw Failure(std::string("cannot make a pipe to ffmpeg: ") + std::strerror(error));
  }
  if (video.is_stream()) {
    // ffmpeg writes the stream itself and expects to wait on it.
    fcntl(video.fd(), F_SETFL, fcntl(video.fd(), F_GETFL) & ~O_NONBLOCK);
  }

  // The child's descriptors are set one after another; copies above them all keep one
  // from overwriting another's source (the stream may well be descriptor 3).
  const auto above_targets = [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, sound_fd + 1); };
  const int frames_source = above_targets(frames_pipe[0]);
  const int sound_source = above_targets(sound_pipe[0]);
  const int stream_source = video.is_stream() ? above_targets(video.fd()) : -1;
  close(frames_pipe[0]);
  close(sound_pipe[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, frames_source, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sound_source, sound_fd);
  if (video.is_stream()) {
    posix_spawn_file_actions_adddup2(&actions, stream_source, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, fileno(log_), STDERR_FILENO);
  // ffmpeg gets the signals this process blocks or ignores back to their defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
  if (std::getenv("GLIBC_TUNABLES") == nullptr) {
    environment.push_back(const_cast<char*>(ffmpeg_malloc_tunables));
  }
  environment.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, "ffmpeg", &actions, &attributes,
                                   const_cast<char* const*>(args.data()), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  for (const int fd : {frames_source, sound_source, stream_source}) {
    if (fd >= 0) close(fd);
  }
  if (spawned != 0) {
    pid_ = -1;
    close(frames_pipe[1]);
    close(sound_pipe[1]);
    std::fclose(log_);
    log_ = nullptr;
    if (spawned == ENOENT) throw Failure("ffmpeg not found: -o needs ffmpeg on the PATH");
    throw Failure(std::string("cannot start ffmpeg: ") + std::strerror(spawned));
  }
  frames_fd_ = frames_pipe[1];
  fcntl(frames_fd_, F_SETFL, fcntl(frames_fd_, F_GETFL) | O_NONBLOCK);
  // A frame in a few large writes rather than many of the usual 64 KiB; where the system
  // allows less, the pipe keeps the size it has.
  fcntl(frames_fd_, F_SETPIPE_SZ, frames_pipe_bytes);
  sound_writer_ = std::thread([fd = sound_pipe[1], first = o.first_sample, count = o.sample_count] {
    // An interruption or a dead ffmpeg ends this early; the frames side reports it.
    try {
      write_raw_samples(fd, first, count);
    } catch (...) {
    }
    close(fd);
  });
}

Encoder::~Encoder() {
  stop();
  if (log_ != nullptr) std::fclose(log_);
}

void Encoder::encode_frame(const std::vector<std::uint8_t>& rgba) {
  const std::vector<std::uint8_t>* frame = &rgba;
  if (sends_yuv_) {
    yuv_.resize(static_cast<std::size_t>(width_) * height_ * 3 / 2);
    rgba_to_yuv420(rgba.data(), width_, height_, yuv_.data());
    frame = &yuv_;
  }
  const int error = write_all(frames_fd_, frame->data(), frame->size(), stall_seconds_);
  if (error == ETIMEDOUT) {
    fail("ffmpeg took no frame for " + std::to_string(stall_seconds_) + " s; stopped it");
  }
  if (error != 0) {
    // Most likely ffmpeg has ended; its own words say why.
    close(frames_fd_);
    frames_fd_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + grace_after_sigterm;
    std::optional<int> status;
    while (!(status = exit_status_now(pid_)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status) pid_ = -1;
    fail("ffmpeg failed: " + first_log_line(status.value_or(-1)));
  }
}

void Encoder::finish() {
  close(frames_fd_);
  frames_fd_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(stall_seconds_);
  std::optional<int> status;
  while (!(status = exit_status_now(pid_))) {
    stop_if_interrupted();
    if (std::chrono::steady_clock::now() >= deadline) {
      fail("ffmpeg did not finish within " + std::to_string(stall_seconds_) + " s; stopped it");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  if (*status != 0) fail("ffmpeg failed: " + first_log_line(*status));
  if (sound_writer_.joinable()) sound_writer_.join();
  // An ffmpeg that says it succeeded has still to show a video.
  struct stat st {};
  if (given_path_.rfind("file:", 0) == 0 &&
      (stat(given_path_.c_str() + 5, &st) != 0 || st.st_size == 0)) {
    fail("ffmpeg ended well but wrote nothing to " + shown_path_);
  }
}

void Encoder::fail(const std::string& why) {
  stop();
  throw Failure(why);
}

// The first thing ffmpeg complained of, which says why it stopped, with the name it was
// given replaced by the one the user chose and its "[muxer @ 0x...]" tag left out.
std::string Encoder::first_log_line(int status) const {
  std::string first;
  if (log_ != nullptr) {
    std::fflush(log_);
    std::rewind(log_);
    std::array<char, 1024> line;
    while (first.empty() && std::fgets(line.data(), line.size(), log_) != nullptr) {
      first = line.data();
      while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
    }
  }
  if (first.rfind('[', 0) == 0 && first.find(" @ 0x") != std::string::npos) {
    const auto close = first.find("] ");
    if (close != std::string::npos) first.erase(0, close + 2);
  }
  for (auto at = first.find(given_path_); at != std::string::npos;
       at = first.find(given_path_, at)) {
    first.replace(at, given_path_.size(), shown_path_);
    at += shown_path_.size();
  }
  if (first.empty()) first = status < 0 ? "ended by a signal" : "exit status " + std::to_string(status);
  return first;
}

// Stops ffmpeg, politely first, waits for it, and lets the sound thread end.
void Encoder::stop() {
  if (frames_fd_ >= 0) close(frames_fd_);
  frames_fd_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace_after_sigterm;
    while (!exit_status_now(pid_)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (sound_writer_.joinable()) sound_writer_.join();
}

}  // namespace capture
