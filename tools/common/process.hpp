// Processes and what a tool must give back: an open descriptor, and a child process
// (ffmpeg, ffprobe) with whatever it starts in turn, found on the PATH.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/interrupt.hpp"

namespace common {

// One open descriptor, closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now; a failed close (a write the kernel had held back that failed) throws
  // Failure naming shown.
  void close_now(const std::string& shown);

 private:
  int fd_ = -1;
};

// The descriptor ffmpeg and ffprobe are handed an output file as, which may have no name
// yet: they open it as /dev/fd/4.
inline constexpr int child_file_fd = 4;

// A descriptor of the child, set up from one of this process (or /dev/null when source is
// negative) before the program starts.
struct ChildDescriptor {
  int target;
  int source;
};

// A process started from an argument vector (never a shell) as the leader of a process
// group of its own, so that a Ctrl-C meant for the tool reaches it only through the
// tool, and so that stopping it stops whatever it started too. The owner stops the
// whole group and reaps the leader when it goes.
class Child {
 public:
  // program is a path, found beforehand; argv[0] is its short name, for messages.
  // Throws Failure when it cannot be started.
  Child(const std::string& program, const std::vector<std::string>& argv,
        const std::vector<ChildDescriptor>& descriptors,
        const std::vector<std::string>& extra_environment = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Waits until the leader ends or the deadline passes, whichever is first; when it has
  // ended, whatever it left running in its group is killed before it is reaped. Returns
  // its exit status (-1 when a signal ended it), or nothing at the deadline. With
  // stop_on_interruption, an interruption throws Interrupted instead of waiting on.
  std::optional<int> wait_until(Clock::time_point deadline, bool stop_on_interruption = false);
  // Asks the group to end, waits a moment, then kills it; reaps the leader.
  void stop();
  bool running() const { return !status_.has_value(); }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;  // a descriptor that becomes readable when the leader ends, where Linux has it
  std::optional<int> status_;
};

// The path of an executable file called name in a folder of PATH, or "" when none is.
std::string find_program(const std::string& name);

}  // namespace common
