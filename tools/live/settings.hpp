// The live tool's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/command_line.hpp"
#include "destination.hpp"
#include "ffmpeg_command.hpp"

namespace live {

struct Settings {
  Destination destination;
  Picture picture;
  std::int64_t start_ns = 0;               // where in the piece the stream starts
  std::optional<std::int64_t> seconds_ns;  // how long it runs; for ever without
  std::string key_file;                    // empty: the key, if any, from the environment
  bool claim_folder = false;               // stream into an HLS folder that holds other files
};

using common::Parsed;

struct ParseResult {
  common::ParseStep step;  // what CLI11 made of it: run, or a text to print and end on
  Settings settings;       // to run
};

// The command line read: CLI11's outcome, and when it says run, the settings. Throws
// Failure (bad_usage) naming the first value that cannot be used.
ParseResult parse_command_line(int argc, const char* const* argv);

}  // namespace live
