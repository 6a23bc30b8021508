// ffmpeg and ffprobe as the tool runs them: a child with its messages in a log of its
// own, the first thing it complained of, and how long it may take before it counts as hung.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/process.hpp"

namespace common {

// How long ffmpeg or ffprobe may take no input, or take to finish, before it is taken for
// hung: 60 s; the environment (SWARMSONG_CAPTURE_STALL_SECONDS) can shorten it for tests.
int stall_seconds();

// The name ffmpeg and ffprobe are given for a file: "file:" keeps a name that starts with
// a dash or holds a colon a plain file name.
std::string file_url(const std::string& path);

// A line ffmpeg or ffprobe wrote, without its "[muxer @ 0x...]" tags, with the name it
// was given for a file replaced by the user's, and cleaned for a terminal: no control
// characters or escape sequences, and two messages glued together parted by a space.
std::string plain_complaint(std::string line, const std::string& given, const std::string& shown);

// A name a program was given for something (a file_url, "pipe:1"), and the name the user
// knows it by, which its complaints are told with instead.
using GivenName = std::pair<std::string, std::string>;

class LoggedChild {
 public:
  // What it writes on stdout, when it is kept, goes to a file of its own for output().
  enum class Stdout { as_given, kept };
  // Starts program as Child does, its stderr into the log; descriptors set up the others.
  // Throws Failure when it cannot be started.
  LoggedChild(const std::string& program, const std::vector<std::string>& argv,
              std::vector<ChildDescriptor> descriptors, std::vector<GivenName> names = {},
              const std::vector<std::string>& extra_environment = {},
              Stdout out = Stdout::as_given);
  LoggedChild(const LoggedChild&) = delete;
  LoggedChild& operator=(const LoggedChild&) = delete;

  // Waits for it to end for at most the stall time, stopping at an interruption: its exit
  // status (-1 for a signal), or nothing when it took longer.
  std::optional<int> wait_stall_time();
  // As Child::wait_until.
  std::optional<int> wait_until(Clock::time_point deadline, bool stop_on_interruption = false) {
    return child_->wait_until(deadline, stop_on_interruption);
  }
  void stop() { child_->stop(); }
  int stall_time() const { return stall_seconds_; }

  // The first line it wrote to its log, told with the user's names; "" when it wrote none.
  std::string first_complaint() const;
  // Whether it wrote anything at all to its log.
  bool complained() const;
  // first_complaint(), or, when it said nothing, how it ended with status.
  std::string why_it_failed(int status) const;
  // What it wrote on stdout, read from the start, when kept.
  std::FILE* output() const;

 private:
  using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
  File log_{nullptr, std::fclose};
  File out_{nullptr, std::fclose};
  std::vector<GivenName> names_;
  int stall_seconds_;
  std::optional<Child> child_;  // last: stopped before its log goes
};

}  // namespace common
