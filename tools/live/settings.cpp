// The live tool's command line, every value checked as plain digits before it is used.
#include <CLI/CLI.hpp>

#include <string_view>

#include "common/decimal.hpp"
#include "common/drawing.hpp"
#include "common/parsing.hpp"
#include "settings.hpp"
#include "site_rates.hpp"
#include "status.hpp"

namespace live {
namespace {

constexpr int largest_supersample = 4;
// The most whole seconds a length in seconds may have (nine digits, so that it stays
// exact to the nanosecond in 64 bits), as the refusals say it.
const std::string longest_seconds = "999999999";

std::string checked_size(const std::string& text, Picture& picture) {
  const std::size_t x = text.find('x');
  const auto width = x == std::string::npos ? std::nullopt : common::parse_decimal(text.substr(0, x), false);
  const auto height = x == std::string::npos ? std::nullopt : common::parse_decimal(text.substr(x + 1), false);
  if (!width || !height) return "--size wants WIDTHxHEIGHT in pixels, as in 1280x720, not '" + text + "'";
  if (*width % 2 != 0 || *height % 2 != 0) return "--size wants even sides, as 4:2:0 video takes them";
  if (*width < common::smallest_picture_width || *height < common::smallest_picture_height) {
    return "--size wants at least " + std::to_string(common::smallest_picture_width) + "x" +
           std::to_string(common::smallest_picture_height) + ", the smallest picture";
  }
  if (*width > longest_side || *height > longest_side) {
    return "--size " + text + " is larger than 2160p (3840x2160), the most live sites and browsers take";
  }
  picture.width = static_cast<int>(*width);
  picture.height = static_cast<int>(*height);
  return "";
}

}  // namespace

ParseResult parse_command_line(int argc, const char* const* argv) {
  ParseResult result;
  Settings& s = result.settings;
  CLI::App app("Streams the piece live, for ever, paced by the clock: to a live site's RTMP, RTMPS\n"
               "or SRT ingest, or as HLS into a folder with a page that plays it.",
               program_name);
  std::string destination;
  std::string start = "0";
  std::string seconds;
  std::string size = "640x480";
  std::string fps = "30";
  std::string supersample = "1";
  app.add_option("destination", destination,
                 "rtmp://HOST/APP, rtmps://HOST/APP or srt://HOST:PORT: a live site's ingest;\n"
                 "anything else without \"://\": a folder for HLS (made if missing)")
      ->required();
  app.add_option("--start", start, "where in the piece to start, in seconds (default 0)");
  app.add_option("--seconds", seconds, "stream this many seconds, then end (default: for ever)");
  app.add_option("--size", size, "frame size WIDTHxHEIGHT, even sides (default 640x480);\n"
                                 "live sites take 426x240 to 3840x2160");
  app.add_option("--fps", fps, "frames per second (default 30); live sites take 24 to 60");
  app.add_option("--supersample", supersample,
                 "draw each frame N times larger each way and scale it down, 1 to 4 (default 1)");
  app.add_option("--key-file", s.key_file,
                 "the stream key, read from this file (else from $SWARMSONG_LIVE_KEY);\n"
                 "never printed nor put on a command line");
  app.add_flag("--claim-folder", s.claim_folder,
               "stream into an HLS folder that holds other files: its index.html,\n"
               "live.m3u8, live*.ts and hls.js files are replaced, nothing else");
  app.set_version_flag("--version", std::string(program_name) + " " + SWARMSONG_VERSION);
  const common::ParseStep step = common::parse_arguments(app, argc, argv);
  if (step.status != Parsed::run) {
    result.status = step.status;
    result.text = step.text;
    return result;
  }
  const auto bad = [&](const std::string& why) {
    result.text = why;
    return result;
  };
  try {
    s.destination = parse_destination(destination);
  } catch (const Failure& f) {
    return bad(f.what());
  }
  const auto start_ns = common::parse_decimal(start, true);
  if (!start_ns) return bad("--start wants seconds from 0 to " + longest_seconds + ", in plain digits as in 90 or 12.5, not '" + start + "'");
  s.start_ns = *start_ns;
  if (!seconds.empty()) {
    const auto seconds_ns = common::parse_decimal(seconds, true);
    if (!seconds_ns || *seconds_ns == 0) return bad("--seconds wants seconds above 0 and at most " + longest_seconds + " (31 years), in plain digits as in 90 or 12.5, not '" + seconds + "'");
    s.seconds_ns = *seconds_ns;
  }
  if (const std::string why = checked_size(size, s.picture); !why.empty()) return bad(why);
  const auto rate = common::parse_decimal(fps, false);
  if (!rate || *rate < 1 || *rate > 1000) return bad("--fps wants a whole number of frames a second, 1 to " + std::to_string(highest_fps) + ", not '" + fps + "'");
  s.picture.fps = static_cast<int>(*rate);
  const auto n = common::parse_decimal(supersample, false);
  if (!n || *n < 1 || *n > largest_supersample) return bad("--supersample wants 1 to 4, not '" + supersample + "'");
  s.picture.supersample = static_cast<int>(*n);
  if (const std::string why = refusal(s.destination.kind, s.picture.width, s.picture.height, s.picture.fps);
      !why.empty()) {
    return bad(why);
  }
  result.status = Parsed::run;
  return result;
}

}  // namespace live
