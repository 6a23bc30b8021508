// ffmpeg for one connection: frames on stdin, samples on pipe:3, its stderr read by a
// thread that keeps the first thing it complained of.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/ffmpeg_args.hpp"
#include "common/ffmpeg_runner.hpp"
#include "common/logged.hpp"
#include "common/process.hpp"
#include "common/writes.hpp"
#include "status.hpp"
#include "stream.hpp"

namespace live {
namespace {

using common::UniqueFd;

// The first complaint kept, at most this long.
constexpr std::size_t longest_complaint = 1000;

// ffmpeg's messages come back on a plain pipe, read by a thread of its own.
std::array<UniqueFd, 2> make_pipe() {
  std::array<int, 2> ends{-1, -1};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw Failure(std::string("cannot make a pipe to ffmpeg: ") + std::strerror(errno));
  }
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Writes all of bytes, waiting while the pipe is full; throws Failure when the reader has
// gone or took nothing for the stall limit (ETIMEDOUT). A slot is written whole or not at
// all, so an interruption is not looked at here: it ends the stream between slots.
void write_whole(int fd, const void* bytes, std::size_t size, const std::string& shown) {
  common::write_all_uninterrupted(fd, bytes, size, shown, static_cast<int>(stall_limit.count()));
}

}  // namespace

struct Stream::Running {
  std::string given;
  std::string shown;
  UniqueFd frames;
  UniqueFd sound;
  std::optional<common::Child> ffmpeg;
  std::thread reader;
  mutable std::mutex said_lock;
  std::string first_said;
  bool stalled = false;

  ~Running() {
    frames.reset();
    sound.reset();
    if (ffmpeg) ffmpeg->stop();
    if (reader.joinable()) reader.join();
  }
};

Stream::Stream(const std::string& ffmpeg, const FfmpegCommand& command,
               const std::optional<std::string>& key_options, int folder, common::GivenName names)
    : running_(std::make_unique<Running>()) {
  Running& r = *running_;
  r.given = std::move(names.first);
  r.shown = std::move(names.second);
  // The pipes ffmpeg is fed through, as the capture's: written here without blocking, the
  // frames' one large.
  auto [frames_in, frames_out] = common::pipe_to_child(common::PipeOf::frames);
  auto [sound_in, sound_out] = common::pipe_to_child(common::PipeOf::other);
  // ffmpeg opens the pictures' input before the sound's, and may read a frame or two
  // first: the sound sent with them (a second's at 1 fps, more than a plain pipe holds)
  // must not wait on it meanwhile. Where the system allows less, the size stays.
  fcntl(sound_out.get(), F_SETPIPE_SZ, common::frames_pipe_bytes);
  auto [said_in, said_out] = make_pipe();
  UniqueFd key_in;
  if (key_options) {
    // The key goes through a pipe that holds it whole before ffmpeg starts: it is never
    // in a file, and ffmpeg reads it to its end at once.
    auto [in, out] = common::pipe_to_child(common::PipeOf::other);
    write_whole(out.get(), key_options->data(), key_options->size(), "the stream key's pipe to ffmpeg");
    key_in = std::move(in);
  }
  std::vector<common::ChildDescriptor> descriptors = {
      {STDIN_FILENO, frames_in.get()},
      {STDOUT_FILENO, -1},
      {STDERR_FILENO, said_out.get()},
      {common::sound_fd, sound_in.get()},
      {key_options_fd, key_in ? key_in.get() : -1},
      {folder_fd, folder}};
  r.ffmpeg.emplace(ffmpeg, command.argv, descriptors,
                   std::vector<std::string>{common::ffmpeg_malloc_tunables()});
  r.frames = std::move(frames_out);
  r.sound = std::move(sound_out);
  said_out.reset();
  r.reader = std::thread([&r, fd = std::move(said_in)] {
    std::string line;
    std::array<char, 4096> block{};
    for (;;) {
      const ssize_t n = read(fd.get(), block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::lock_guard<std::mutex> hold(r.said_lock);
      if (!r.first_said.empty()) continue;  // only the first line is kept; the rest is read away
      for (ssize_t i = 0; i < n && r.first_said.empty(); ++i) {
        const char c = block[static_cast<std::size_t>(i)];
        if (c == '\n' || c == '\r') {
          if (!line.empty()) r.first_said = line;
        } else if (line.size() < longest_complaint) {
          line += c;
        }
      }
    }
    const std::lock_guard<std::mutex> hold(r.said_lock);
    if (r.first_said.empty()) r.first_said = line;
  });
}

Stream::~Stream() = default;

bool Stream::send(const std::int16_t* samples, std::size_t count, const std::vector<std::uint8_t>& frame) {
  Running& r = *running_;
  if (!r.frames) return false;
  try {
    write_whole(r.sound.get(), samples, count * sizeof(std::int16_t), "ffmpeg's sound pipe");
    write_whole(r.frames.get(), frame.data(), frame.size(), "ffmpeg's frames pipe");
    return true;
  } catch (const Failure& failure) {  // ffmpeg ended or hung: the connection is lost, told by why()
    r.stalled = failure.error == ETIMEDOUT;
    r.frames.reset();
    r.sound.reset();
    r.ffmpeg->stop();
    return false;
  }
}

bool Stream::running() {
  return running_->ffmpeg->running() && !running_->ffmpeg->wait_until(common::Clock::now());
}

bool Stream::finish() {
  Running& r = *running_;
  r.frames.reset();
  r.sound.reset();
  const std::optional<int> status = r.ffmpeg->wait_until(common::Clock::now() + stall_limit);
  if (!status) r.ffmpeg->stop();
  return status == 0;
}

std::string Stream::why() {
  Running& r = *running_;
  // Once ffmpeg has ended, all it wrote is read.
  if (!r.ffmpeg->running() && r.reader.joinable()) r.reader.join();
  if (r.stalled) {
    return "ffmpeg took nothing for " + std::to_string(stall_limit.count()) + " s";
  }
  std::string said;
  {
    const std::lock_guard<std::mutex> hold(r.said_lock);
    said = r.first_said;
  }
  if (said.empty()) return "ffmpeg ended";
  // What ffmpeg says of the key's options may quote them: never shown.
  if (said.find("/dev/fd/" + std::to_string(key_options_fd)) != std::string::npos) {
    return "ffmpeg could not take the stream key's options";
  }
  return common::plain_complaint(said, r.given, r.shown);
}

}  // namespace live
