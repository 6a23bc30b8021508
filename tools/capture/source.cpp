// Frames read back from a lossless video instead of drawn: a render farm's clips, joined,
// go through the same encoder as the frames a capture draws, so that a video made on many
// machines is the one made on one. ffmpeg decodes the video into PAM pictures on a pipe;
// each carries its size, so a video of another size is caught at its first frame. ffmpeg
// runs from an argument vector in a process group of its own, and is stopped and waited
// for on every way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "capture.hpp"

extern char** environ;

namespace capture {
namespace {

constexpr auto grace_after_sigterm = std::chrono::seconds(2);

// ffmpeg decoding path to PAM pictures on a pipe; its messages go to a file of their own.
class Decoder {
 public:
  explicit Decoder(const std::string& path) : path_(path) {
    log_ = std::tmpfile();
    if (log_ == nullptr) throw Failure("cannot make a log file for ffmpeg: " + error_text(errno));
    std::array<int, 2> out{-1, -1};
    if (pipe2(out.data(), O_CLOEXEC) != 0) {
      std::fclose(log_);
      throw Failure("cannot make a pipe from ffmpeg: " + error_text(errno));
    }
    // "file:" keeps a name that starts with a dash or holds a colon a plain file name.
    const std::string input = "file:" + path;
    const std::array<const char*, 20> args = {
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", input.c_str(),
        "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "image2pipe", "-c:v", "pam",
        "-pix_fmt", "rgba", "pipe:1", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(log_), STDERR_FILENO);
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
    const int spawned = posix_spawnp(&pid_, "ffmpeg", &actions, &attributes,
                                     const_cast<char* const*>(args.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    fd_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      close(fd_);
      std::fclose(log_);
      if (spawned == ENOENT) throw Failure("ffmpeg not found: --from needs ffmpeg on the PATH");
      throw Failure("cannot start ffmpeg: " + error_text(spawned));
    }
  }
  ~Decoder() {
    stop();
    if (fd_ >= 0) close(fd_);
    if (log_ != nullptr) std::fclose(log_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Fills bytes from the pipe; false when the video ended first. An interruption stops it.
  bool read_exactly(std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
      if (held_ == 0) {
        stop_if_interrupted();
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 100) == 0) continue;
        const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw Failure("cannot read " + path_ + ": " + error_text(errno));
        if (n == 0) return false;
        taken_ = 0;
        held_ = static_cast<std::size_t>(n);
      }
      const std::size_t part = std::min(size, held_);
      std::memcpy(bytes, buffer_.data() + taken_, part);
      bytes += part;
      size -= part;
      taken_ += part;
      held_ -= part;
    }
    return true;
  }

  // Reads one PAM header; false at the end of the video. Its size goes to width, height.
  bool read_header(int& width, int& height) {
    std::string header;
    std::uint8_t c = 0;
    while (header.size() < 256 && header.find("ENDHDR\n") == std::string::npos) {
      if (!read_exactly(&c, 1)) {
        if (header.empty()) return false;
        throw Failure("cannot read " + path_ + ": a picture ends early");
      }
      header.push_back(static_cast<char>(c));
    }
    const auto field = [&](const char* name) {
      const std::size_t at = header.find(std::string("\n") + name + " ");
      return at == std::string::npos ? -1 : std::atoi(header.c_str() + at + std::strlen(name) + 2);
    };
    if (header.rfind("P7\n", 0) != 0 || field("DEPTH") != 4 || field("MAXVAL") != 255) {
      throw Failure("cannot read " + path_ + ": ffmpeg gave no RGBA picture");
    }
    width = field("WIDTH");
    height = field("HEIGHT");
    return true;
  }

  // Waits for ffmpeg to end; fails when it did not end well.
  void finish() {
    close(fd_);
    fd_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw Failure("cannot read " + path_ + ": " + first_log_line());
    }
  }

  std::string first_log_line() {
    std::fflush(log_);
    std::rewind(log_);
    std::array<char, 1024> line{};
    if (std::fgets(line.data(), line.size(), log_) == nullptr) return "ffmpeg failed";
    std::string text = line.data();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

 private:
  static std::string error_text(int error) { return std::strerror(error); }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace_after_sigterm;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  std::string path_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::FILE* log_ = nullptr;
  std::array<std::uint8_t, 1 << 16> buffer_{};
  std::size_t taken_ = 0;
  std::size_t held_ = 0;
};

}  // namespace

void read_frames(const std::string& path, std::int64_t first, std::int64_t count, int width,
                 int height, const std::function<void(const Frame&)>& deliver) {
  Decoder decoder(path);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> top_first(row_bytes * static_cast<std::size_t>(height));
  Frame frame;
  frame.rgba.resize(top_first.size());
  const auto holds = [&](std::int64_t frames) {
    return path + " holds " +
           (frames > count ? "more frames than" : std::to_string(frames) + " frames, not") +
           " the " + std::to_string(count) + " of the span";
  };
  for (std::int64_t n = 0; n <= count; ++n) {
    int w = 0;
    int h = 0;
    if (!decoder.read_header(w, h)) {
      decoder.finish();  // its own complaint first, when it has one
      if (n == count) return;
      throw Failure(holds(n));
    }
    if (n == count) throw Failure(holds(n + 1));
    if (w != width || h != height) {
      throw Failure(path + " holds pictures of " + std::to_string(w) + " x " + std::to_string(h) +
                    ", not " + std::to_string(width) + " x " + std::to_string(height));
    }
    if (!decoder.read_exactly(top_first.data(), top_first.size())) {
      throw Failure("cannot read " + path + ": a picture ends early");
    }
    // Drawn pictures come bottom row first, and the encoder takes them so.
    for (int y = 0; y < height; ++y) {
      std::memcpy(frame.rgba.data() + static_cast<std::size_t>(height - 1 - y) * row_bytes,
                  top_first.data() + static_cast<std::size_t>(y) * row_bytes, row_bytes);
    }
    frame.index = first + n;
    deliver(frame);
  }
}

}  // namespace capture
