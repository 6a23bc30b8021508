// The command line: which outputs, how long, how fast, how large.
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "capture.hpp"
#include "synth/synth.hpp"

namespace capture {
namespace {

constexpr double longest_seconds = 24 * 60 * 60;  // a day: a guard, not a use case
constexpr int max_fps = 240;
constexpr int max_scale = 8;
constexpr int max_jobs = 16;

// The default length: one score cycle, exactly, and the frames that round to it.
constexpr std::int64_t cycle_frames(int fps) {
  return (2 * synth::cycle_samples * fps + synth::sample_rate) / (2 * synth::sample_rate);
}

bool parse_whole(std::string_view text, int low, int high, int& value) {
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  value = v;
  return true;
}

bool parse_seconds(const std::string& text, double& seconds) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double s = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(s) || s <= 0 || s > longest_seconds) return false;
  seconds = s;
  return true;
}

int default_jobs() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores < max_jobs ? cores : max_jobs);
}

ParseResult bad(std::string error) {
  ParseResult r;
  r.status = Parsed::bad;
  r.error = std::move(error);
  return r;
}

}  // namespace

std::string usage_text() {
  return R"(usage: swarmsong-capture [-o VIDEO] [--frames DIR] [--wav FILE] [options]
Renders the piece offline, without a display, exactly as the live program would
play and draw it. At least one output:
  -o VIDEO        video with the soundtrack through ffmpeg: .mp4 is H.264 (yuv420p)
                  and AAC, .mkv lossless FFV1 and FLAC; other names as ffmpeg takes them
  --frames DIR    PNG frames DIR/frame_000000.png, frame_000001.png, ...
  --wav FILE      the soundtrack, 16-bit mono at 22050 Hz (alone: no picture is drawn)
Options:
  --seconds S     length, a positive number (default: one score cycle,
                  2097152 samples, about 95.1 s)
  --fps F         frames per second, 1-240 (default 60)
  --scale N       picture size 640N x 480N, N 1-8 (default 1)
  --jobs N        frames drawn side by side, 1-16 (default: one per core)
  -h, --help      this text
S seconds hold round(S x 22050) samples and round(S x F) frames; sound and
picture both start at 0. Frame n is drawn at the scene time the live loop would
reach if its frames came exactly 1/F s apart: it sees the elapsed time
floor(n x 1000 / F) ms, and scene time moves a quarter of the way from its
previous value towards it: t(n) = 0.25 elapsed(n) + 0.75 t(n-1), t(-1) = 0.
)";
}

ParseResult parse_command_line(int argc, const char* const* argv) {
  ParseResult result;
  result.status = Parsed::run;
  Options& o = result.options;
  o.jobs = default_jobs();
  double seconds = 0;  // 0: one score cycle
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      result.status = Parsed::help;
      return result;
    }
    // Both "--fps 30" and "--fps=30".
    std::string value;
    bool has_value = false;
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    const bool known = arg == "-o" || arg == "--frames" || arg == "--wav" ||
                       arg == "--seconds" || arg == "--fps" || arg == "--scale" || arg == "--jobs";
    if (!known) return bad("unknown option '" + arg + "'");
    if (!has_value) {
      if (i + 1 >= argc) return bad(arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "-o" || arg == "--frames" || arg == "--wav") {
      if (value.empty()) return bad(arg + " needs a non-empty name");
      (arg == "-o" ? o.video_path : arg == "--frames" ? o.frames_dir : o.wav_path) = value;
    } else if (arg == "--seconds") {
      if (!parse_seconds(value, seconds)) {
        return bad("--seconds wants a positive number of seconds, not '" + value + "'");
      }
    } else if (arg == "--fps") {
      if (!parse_whole(value, 1, max_fps, o.fps)) {
        return bad("--fps wants a whole number from 1 to 240, not '" + value + "'");
      }
    } else if (arg == "--scale") {
      if (!parse_whole(value, 1, max_scale, o.scale)) {
        return bad("--scale wants a whole number from 1 to 8, not '" + value + "'");
      }
    } else if (!parse_whole(value, 1, max_jobs, o.jobs)) {
      return bad("--jobs wants a whole number from 1 to 16, not '" + value + "'");
    }
  }
  if (o.video_path.empty() && o.frames_dir.empty() && o.wav_path.empty()) {
    return bad("no output: give -o, --frames or --wav");
  }
  if (seconds == 0) {
    o.sample_count = synth::cycle_samples;
    o.frame_count = cycle_frames(o.fps);
  } else {
    o.sample_count = std::llround(seconds * synth::sample_rate);
    o.frame_count = std::llround(seconds * o.fps);
  }
  const bool pictures = !o.video_path.empty() || !o.frames_dir.empty();
  if (o.sample_count == 0 || (pictures && o.frame_count == 0)) {
    return bad("--seconds is too short to hold a frame and a sample");
  }
  return result;
}

}  // namespace capture
