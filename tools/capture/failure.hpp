// How the capture tool ends: its exit statuses, and a failure it tells in one line.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace capture {

inline constexpr const char* program_name = "swarmsong-capture";

enum ExitStatus { done = 0, failed = 1, bad_usage = 2 };

// A failure the tool reports in one line and ends on, with status 1 or, for outputs
// that cannot go together, 2.
struct Failure : std::runtime_error {
  ExitStatus status;
  explicit Failure(const std::string& what, ExitStatus exit_status = failed)
      : std::runtime_error(what), status(exit_status) {}
};

// How a failure to write an output is told: "cannot write PATH: why", why an errno or words.
inline std::string cannot_write(const std::string& path, const std::string& why) {
  return "cannot write " + path + ": " + why;
}
inline std::string cannot_write(const std::string& path, int error) {
  return cannot_write(path, std::strerror(error));
}

}  // namespace capture
