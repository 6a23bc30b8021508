// ffmpeg is a LoggedChild: a process group of its own, its messages in a log, stopped
// whole and waited for before any file is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/ffmpeg_runner.hpp"
#include "common/interrupt.hpp"
#include "common/startup.hpp"
#include "common/writes.hpp"

namespace common {

PipeToChild pipe_to_child(PipeOf what) {
  std::array<int, 2> ends{-1, -1};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw Failure(std::string("cannot make a pipe to ffmpeg: ") + std::strerror(errno));
  }
  PipeToChild pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  const int flags = fcntl(pipe.our_end.get(), F_GETFL);
  if (flags < 0 || fcntl(pipe.our_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw Failure(std::string("cannot set up a pipe to ffmpeg: ") + std::strerror(errno));
  }
  if (what == PipeOf::frames) fcntl(pipe.our_end.get(), F_SETPIPE_SZ, frames_pipe_bytes);
  return pipe;
}

// ffmpeg allocates a packet for every frame it reads and frees it again; with glibc's
// defaults each is mapped and unmapped, and every page faulted in anew: a third of
// ffmpeg's CPU time here. Kept in its heap, as this process keeps Mesa's, they are reused.
// A user's own setting stands.
std::string ffmpeg_malloc_tunables() {
  return "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=" + std::to_string(reused_block_bytes) +
         ":glibc.malloc.trim_threshold=" + std::to_string(2 * reused_block_bytes);
}

FedFfmpeg::FedFfmpeg(const std::string& program, const std::vector<std::string>& argv,
                     const std::vector<ChildDescriptor>& others, std::vector<GivenName> names) {
  PipeToChild frames = pipe_to_child(PipeOf::frames);
  frames_ = std::move(frames.our_end);
  std::vector<ChildDescriptor> descriptors = {{STDIN_FILENO, frames.child_end.get()}};
  descriptors.insert(descriptors.end(), others.begin(), others.end());
  ffmpeg_.emplace(program, argv, std::move(descriptors), std::move(names),
                  std::vector<std::string>{ffmpeg_malloc_tunables()});
}

void FedFfmpeg::feed(const std::uint8_t* bytes, std::size_t size) {
  try {
    write_all(frames_.get(), bytes, size, "ffmpeg", ffmpeg_->stall_time());
  } catch (const Failure& failure) {
    if (failure.error == ETIMEDOUT) {
      ffmpeg_->stop();
      throw Failure("ffmpeg took no frame for " + std::to_string(ffmpeg_->stall_time()) +
                    " s; stopped it");
    }
    // Most likely ffmpeg has ended; its own words say why.
    frames_.reset();
    const std::optional<int> status = ffmpeg_->wait_until(Clock::now() + std::chrono::seconds(2));
    ffmpeg_->stop();
    // An ffmpeg told to stop early (by a wrapper's options, say) ends well with frames
    // still to come: not a failure of its own to quote.
    if (status == 0) throw Failure("ffmpeg ended before it took all of the frames");
    throw Failure("ffmpeg failed: " + ffmpeg_->why_it_failed(status.value_or(-1)));
  }
}

void FedFfmpeg::finish() {
  frames_.reset();
  const std::optional<int> status = ffmpeg_->wait_stall_time();
  if (!status) {
    ffmpeg_->stop();
    throw Failure("ffmpeg did not finish within " + std::to_string(ffmpeg_->stall_time()) +
                  " s; stopped it");
  }
  if (*status != 0) throw Failure("ffmpeg failed: " + ffmpeg_->why_it_failed(*status));
}

void check_wrote_something(const std::string& path, int fd, const std::string& where) {
  struct stat st {};
  if ((fd >= 0 ? fstat(fd, &st) : stat(path.c_str(), &st)) != 0 || st.st_size == 0) {
    throw Failure("ffmpeg ended well but wrote nothing " + where);
  }
}

[[noreturn]] void fail_telling_a_full_disk(const Failure& failure, const std::string& folder,
                                           const std::string& shown) {
  constexpr std::uint64_t least_room = 1 << 20;
  struct statvfs room {};
  if (statvfs(folder.c_str(), &room) == 0 &&
      static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize < least_room) {
    throw write_failure(shown, ENOSPC);
  }
  throw failure;
}

}  // namespace common
