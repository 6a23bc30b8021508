// ffmpeg run with raw input fed on pipes: the pipes, the feeding within its stall time,
// its end waited for, and the ways it can fail told alike wherever it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "common/logged.hpp"
#include "common/process.hpp"

namespace common {

// A pipe to a child: the end it reads, and the end written here, which never blocks, so
// that a thread waiting on ffmpeg (or on whatever a wrapper script left holding the pipe)
// still sees an interruption, a stall or a stop. A pipe of frames asks for frames_pipe_bytes
// (a frame in a few large writes rather than many of the usual 64 KiB); where the system
// allows less, it keeps the size it has.
inline constexpr int frames_pipe_bytes = 1 << 20;  // the most an unprivileged process may ask
struct PipeToChild {
  UniqueFd child_end;
  UniqueFd our_end;
};
enum class PipeOf { frames, other };
PipeToChild pipe_to_child(PipeOf what);

// The environment ffmpeg is given to keep its large blocks for reuse.
std::string ffmpeg_malloc_tunables();

// ffmpeg fed raw frames on its stdin from here, its other descriptors as given, with the
// reuse of large blocks in its environment. Stopped, with all it started, when it goes.
class FedFfmpeg {
 public:
  // Throws Failure when it cannot be started.
  FedFfmpeg(const std::string& program, const std::vector<std::string>& argv,
            const std::vector<ChildDescriptor>& others, std::vector<GivenName> names);
  FedFfmpeg(const FedFfmpeg&) = delete;
  FedFfmpeg& operator=(const FedFfmpeg&) = delete;

  // Writes bytes to its stdin; throws Failure when it took none for its stall time (and
  // is stopped) or ended, in its own words.
  void feed(const std::uint8_t* bytes, std::size_t size);
  // Its stdin at its end: it sees the end of the frames.
  void end_input() { frames_.reset(); }
  // Waits for it to end, its stdin closed; throws Failure when it did not within its
  // stall time (and is stopped) or did not end well.
  void finish();
  void stop() { ffmpeg_->stop(); }
  const LoggedChild& logged() const { return *ffmpeg_; }

 private:
  UniqueFd frames_;
  std::optional<LoggedChild> ffmpeg_;  // after the pipe: stopped before its pipe closes
};

// Throws Failure "ffmpeg ended well but wrote nothing WHERE" when the file is empty or
// missing (the one open at fd, else the one at path): an ffmpeg that says it succeeded
// has still to show a video.
void check_wrote_something(const std::string& path, int fd, const std::string& where);

// Throws failure, told as the disk being full when folder's filesystem has no room left:
// ffmpeg can end well with a file cut short when its writes fail, and its own words, or a
// read-back, would blame the video shown.
[[noreturn]] void fail_telling_a_full_disk(const Failure& failure, const std::string& folder,
                                           const std::string& shown);

}  // namespace common
