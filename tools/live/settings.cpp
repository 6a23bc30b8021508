// The live tool's command line, every value checked as plain digits before it is used.
#include "settings.hpp"

#include <CLI/CLI.hpp>

#include "common/command_line.hpp"
#include "common/picture.hpp"
#include "site_rates.hpp"
#include "status.hpp"

namespace live {
namespace {

constexpr int largest_supersample = 4;
// The most whole seconds a length in seconds may have (nine digits, so that it stays
// exact to the nanosecond in 64 bits), as the refusals say it.
const std::string longest_seconds = "999999999";
// The most frames a second a command line may ask for; the sites and browsers take fewer.
constexpr int most_fps_typed = 1000;

// The values as typed, before they are read.
struct Typed {
  std::string destination;
  std::string start = "0";
  std::string seconds;
  std::string size = "640x480";
  std::string fps = "30";
  std::string supersample = "1";
};

[[noreturn]] void refuse(const std::string& why) { throw failure(why, bad_usage); }

// The frame size typed: any tool's rules, then the largest the sites and browsers take.
common::FrameSize size_from(const std::string& text) {
  const std::optional<common::FrameSize> size = common::parse_frame_size(text);
  if (const std::string problem = common::frame_size_problem(size, "1280x720"); !problem.empty()) {
    refuse("--size " + problem + ", not '" + text + "'");
  }
  if (size->width > longest_side || size->height > longest_side) {
    refuse("--size " + text + " is larger than 2160p (3840x2160), the most live sites and browsers take");
  }
  return *size;
}

Picture picture_from(const Typed& t) {
  const common::FrameSize size = size_from(t.size);
  const auto rate = common::parse_decimal(t.fps, false);
  if (!rate || *rate < 1 || *rate > most_fps_typed) {
    refuse("--fps wants a whole number of frames a second, 1 to " + std::to_string(highest_fps) + ", not '" +
           t.fps + "'");
  }
  const auto n = common::parse_decimal(t.supersample, false);
  if (!n || *n < 1 || *n > largest_supersample) refuse("--supersample wants 1 to 4, not '" + t.supersample + "'");
  return {static_cast<int>(size.width), static_cast<int>(size.height), static_cast<int>(*rate), static_cast<int>(*n)};
}

// The settings from what was typed; throws Failure (bad_usage) naming the first value
// that cannot be used.
Settings settings_from(const Typed& t, std::string key_file, bool claim_folder) {
  Settings s;
  s.destination = parse_destination(t.destination);
  const auto start_ns = common::parse_decimal(t.start, true);
  if (!start_ns) {
    refuse("--start wants seconds from 0 to " + longest_seconds + ", in plain digits as in 90 or 12.5, not '" +
           t.start + "'");
  }
  s.start_ns = *start_ns;
  if (!t.seconds.empty()) {
    const auto seconds_ns = common::parse_decimal(t.seconds, true);
    if (!seconds_ns || *seconds_ns == 0) {
      refuse("--seconds wants seconds above 0 and at most " + longest_seconds +
             " (31 years), in plain digits as in 90 or 12.5, not '" + t.seconds + "'");
    }
    s.seconds_ns = *seconds_ns;
  }
  s.picture = picture_from(t);
  check_sites_take(s.destination.kind, s.picture);
  s.key_file = std::move(key_file);
  s.claim_folder = claim_folder;
  return s;
}

}  // namespace

ParseResult parse_command_line(int argc, const char* const* argv) {
  CLI::App app("Streams the piece live, for ever, paced by the clock: to a live site's RTMP, RTMPS\n"
               "or SRT ingest, or as HLS into a folder with a page that plays it.",
               program_name);
  Typed t;
  std::string key_file;
  bool claim_folder = false;
  app.add_option("destination", t.destination,
                 "rtmp://HOST/APP, rtmps://HOST/APP or srt://HOST:PORT: a live site's ingest;\n"
                 "anything else without \"://\": a folder for HLS (made if missing)")
      ->required();
  app.add_option("--start", t.start, "where in the piece to start, in seconds (default 0)");
  app.add_option("--seconds", t.seconds, "stream this many seconds, then end (default: for ever)");
  app.add_option("--size", t.size, "frame size WIDTHxHEIGHT, even sides (default 640x480);\n"
                                   "live sites take 426x240 to 3840x2160");
  app.add_option("--fps", t.fps, "frames per second (default 30); live sites take 24 to 60");
  app.add_option("--supersample", t.supersample,
                 "draw each frame N times larger each way and scale it down, 1 to 4 (default 1)");
  app.add_option("--key-file", key_file,
                 "the stream key, read from this file (else from $SWARMSONG_LIVE_KEY);\n"
                 "never printed nor put on a command line");
  app.add_flag("--claim-folder", claim_folder,
               "stream into an HLS folder that holds other files: its index.html,\n"
               "live.m3u8, live*.ts and hls.js files are replaced, nothing else");
  app.set_version_flag("--version", std::string(program_name) + " " + SWARMSONG_VERSION);
  ParseResult result;
  result.step = common::parse_arguments(app, argc, argv);
  if (result.step.status == Parsed::run) result.settings = settings_from(t, key_file, claim_folder);
  return result;
}

}  // namespace live
