// How the capture tool ends: its name in every line it prints, its exit statuses, and a
// warning that lets the run go on.
#pragma once

#include <cstdio>
#include <string>

#include "common/failure.hpp"

namespace capture {

inline constexpr const char* program_name = "swarmsong-capture";

// The statuses the manual lists. A render farm's modes tell more: a clip's machine whose
// version differs from the one asked for, a clip drawn otherwise than here, and a disk
// that is full.
enum ExitStatus {
  done = 0,
  failed = common::failed,
  bad_usage = common::bad_usage,
  other_version = 3,
  other_picture = 4,
  disk_full = 5
};

// A warning: one line on stderr, named as the tool's, and the run goes on.
inline void warn(const std::string& line) { std::fprintf(stderr, "%s: %s\n", program_name, line.c_str()); }

}  // namespace capture
