// The live tool's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/parsing.hpp"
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
  Parsed status = Parsed::bad;
  Settings settings;
  std::string text;  // the help or version for exit_now, the complaint for bad
};

ParseResult parse_command_line(int argc, const char* const* argv);

}  // namespace live
