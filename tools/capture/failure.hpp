// How the capture tool ends: its exit statuses, and a failure it tells in one line.
#pragma once

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace capture {

inline constexpr const char* program_name = "swarmsong-capture";

// A render farm's modes tell it more: a clip's machine whose version differs from the one
// asked for, a clip drawn otherwise than here, and a disk that is full.
enum ExitStatus { done = 0, failed = 1, bad_usage = 2, other_version = 3, other_picture = 4, disk_full = 5 };

// A failure the tool reports in one line and ends on, with status 1 or the one its finder
// gives (2 for outputs that cannot go together, 3 and 4 for a render farm's checks). The
// tool's one way to fail: whatever finds a fault throws it, and only main turns it into
// an exit status, for every mode alike (main also ends a bad command line, which the
// parser hands back as a complaint, with status 2). error is the errno behind it, when a
// call to the system failed: for a caller that tells that cause its own way (a stalled
// ffmpeg, a commit's file that could not be put back), and for main, which ends a render
// farm's mode on a full disk with a status of its own.
struct Failure : std::runtime_error {
  ExitStatus status;
  int error = 0;
  explicit Failure(const std::string& what, ExitStatus exit_status = failed)
      : std::runtime_error(what), status(exit_status) {}
};

// A warning: one line on stderr, named as the tool's, and the run goes on.
inline void warn(const std::string& line) { std::fprintf(stderr, "%s: %s\n", program_name, line.c_str()); }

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

}  // namespace capture
