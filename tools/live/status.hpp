// How the live tool ends: its exit statuses, and the tools' Failure, which it throws.
#pragma once

#include "common/failure.hpp"

namespace live {

inline constexpr const char* program_name = "swarmsong-live";

// The statuses the manual lists. A signal ends it with 128 + the signal's number, after
// the stream has been ended cleanly.
enum Status {
  ended = 0,                       // --seconds streamed
  failed = common::failed,         // anything else, told in one line
  bad_usage = common::bad_usage,   // the command line, a scheme, or a size or rate the sites refuse
  unreachable = 3,                 // the ingest refused or could not be reached at the start
  folder_lost = 4,                 // the HLS folder cannot be written, or went away
};

using common::Failure;

// A Failure with one of the statuses above.
inline Failure failure(const std::string& what, Status status) { return Failure(what, status); }

}  // namespace live
