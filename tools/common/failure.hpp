// How a tool fails: a failure it tells in one line and ends on, with the statuses every
// tool shares. Each tool numbers its own further statuses (status.hpp beside its main).
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace common {

// The statuses both tools give alike: anything that failed, told in one line, and a
// command line or a choice of outputs that cannot be run.
inline constexpr int failed = 1;
inline constexpr int bad_usage = 2;

// A failure the tool reports in one line and ends on, with status failed or the one its
// finder gives (bad_usage, or a status of the tool's own). The tools' one way to fail:
// whatever finds a fault throws it, and only main turns it into an exit status (main
// also ends a bad command line, which the parser hands back as a complaint, with status
// bad_usage). error is the errno behind it, when a call to the system failed: for a
// caller that tells that cause its own way (a stalled ffmpeg, a commit's file that could
// not be put back), and for a main that gives a full disk a status of its own.
struct Failure : std::runtime_error {
  int status;
  int error = 0;
  explicit Failure(const std::string& what, int exit_status = failed)
      : std::runtime_error(what), status(exit_status) {}
};

// How a failure to write an output is told: "cannot write PATH: why", why an errno or words.
inline std::string cannot_write(const std::string& path, const std::string& why) {
  return "cannot write " + path + ": " + why;
}
inline std::string cannot_write(const std::string& path, int error) {
  return cannot_write(path, std::strerror(error));
}
inline Failure write_failure(const std::string& path, int error) {
  Failure failure(cannot_write(path, error));
  failure.error = error;
  return failure;
}

}  // namespace common
