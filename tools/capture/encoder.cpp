// The video: raw frames piped into ffmpeg, started from an argument vector (never a
// shell, so no file name can change the command), with the soundtrack muxed in.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "capture.hpp"

extern char** environ;

namespace capture {
namespace {

struct Codecs {
  std::string_view extension;
  std::array<const char*, 8> arguments;
};

// Containers with a choice made here; any other name gets ffmpeg's own defaults.
// x264's "veryfast" takes half the CPU of its default and, on these mostly black
// frames, makes no larger a file: the difference is what lets drawing keep both cores.
constexpr std::array<Codecs, 3> chosen_codecs = {{
    {".mp4", {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
    {".mov", {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
    // Lossless both ways; the alpha channel is always opaque, so it is left out.
    {".mkv", {"-c:v", "ffv1", "-pix_fmt", "bgr0", "-c:a", "flac", "-level", "3"}},
}};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The first thing ffmpeg complained of, which says why it stopped, with the name it was
// given replaced by the one the user chose and its "[muxer @ 0x...]" tag left out.
std::string first_log_line(const Encoder& e) {
  std::string first;
  if (e.log == nullptr) return first;
  std::rewind(e.log);
  std::array<char, 1024> line;
  while (first.empty() && std::fgets(line.data(), line.size(), e.log) != nullptr) {
    first = line.data();
    while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
  }
  if (first.rfind('[', 0) == 0 && first.find(" @ 0x") != std::string::npos) {
    const auto close = first.find("] ");
    if (close != std::string::npos) first.erase(0, close + 2);
  }
  const std::string given = "file:" + e.temp_path;
  for (auto at = first.find(given); at != std::string::npos; at = first.find(given, at)) {
    first.replace(at, given.size(), e.shown_path);
    at += e.shown_path.size();
  }
  return first;
}

// Waits for ffmpeg; returns its exit status, or -1 when a signal ended it.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Throws the reason ffmpeg gave for stopping with status.
[[noreturn]] void fail_with_log(Encoder& e, int status) {
  std::string why = first_log_line(e);
  if (why.empty()) why = status < 0 ? "ended by a signal" : "exit status " + std::to_string(status);
  std::fclose(e.log);
  e.log = nullptr;
  throw Failure("ffmpeg failed: " + why);
}

}  // namespace

Encoder start_encoder(const std::string& video_path, const std::string& shown_path,
                      const std::string& wav_path, int width, int height, int fps) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string rate = std::to_string(fps);
  std::vector<const char*> args = {
      "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
      "-f", "rawvideo", "-pix_fmt", "rgba", "-video_size", size.c_str(), "-framerate",
      rate.c_str(), "-i", "pipe:0", "-i", wav_path.c_str(), "-map", "0:v", "-map", "1:a",
      // The frames come bottom row first; vflip only turns the row stride round.
      "-vf", "vflip"};
  for (const Codecs& c : chosen_codecs) {
    if (ends_with(video_path, c.extension)) {
      args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    }
  }
  // "file:" keeps a name that starts with a dash or holds a colon a plain file name.
  const std::string output = "file:" + video_path;
  args.push_back(output.c_str());
  args.push_back(nullptr);

  Encoder e;
  e.temp_path = video_path;
  e.shown_path = shown_path;
  e.log = std::tmpfile();
  if (e.log == nullptr) {
    throw Failure(std::string("cannot make a log file for ffmpeg: ") + std::strerror(errno));
  }
  std::array<int, 2> pipe_fds{};
  if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
    std::fclose(e.log);
    throw Failure(std::string("cannot make a pipe to ffmpeg: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(e.log), STDERR_FILENO);
  // This process ignores SIGPIPE to hear of a dead ffmpeg as an error; ffmpeg should not.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const int spawned = posix_spawnp(&e.pid, "ffmpeg", &actions, &attributes,
                                   const_cast<char* const*>(args.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pipe_fds[0]);
  if (spawned != 0) {
    close(pipe_fds[1]);
    std::fclose(e.log);
    if (spawned == ENOENT) throw Failure("ffmpeg not found: -o needs ffmpeg on the PATH");
    throw Failure(std::string("cannot start ffmpeg: ") + std::strerror(spawned));
  }
  e.frames_fd = pipe_fds[1];
  return e;
}

void encode_frame(Encoder& e, const std::vector<std::uint8_t>& rgba) {
  const std::uint8_t* p = rgba.data();
  std::size_t left = rgba.size();
  while (left > 0) {
    const ssize_t n = write(e.frames_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(e.frames_fd);
      e.frames_fd = -1;
      const int status = wait_for(e.pid);
      e.pid = -1;
      fail_with_log(e, status);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void finish_encoder(Encoder& e) {
  close(e.frames_fd);
  e.frames_fd = -1;
  const int status = wait_for(e.pid);
  e.pid = -1;
  if (status != 0) fail_with_log(e, status);
  std::fclose(e.log);
  e.log = nullptr;
}

void abandon_encoder(Encoder& e) {
  if (e.frames_fd >= 0) close(e.frames_fd);
  e.frames_fd = -1;
  if (e.pid > 0) {
    kill(e.pid, SIGTERM);
    wait_for(e.pid);
  }
  e.pid = -1;
  if (e.log != nullptr) std::fclose(e.log);
  e.log = nullptr;
}

}  // namespace capture
