// The capture's command line: what to make, of which span of the piece, and how.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "frame/frame.hpp"

namespace capture {

inline constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// How an H.264 video is encoded: x264's superfast preset at a constant quality, crf
// (standard), or what the large video sites recommend for an upload (upload): High
// profile, a key frame every half second, two B-frames, and a bit rate for the size and
// frame rate in place of a constant quality.
enum class Quality { standard, upload };
inline constexpr int default_crf = 23;  // x264's own default
struct Encoding {
  Quality quality = Quality::standard;
  int crf = default_crf;  // standard only
};
// The names --quality takes, in the order of Quality.
inline constexpr std::array<const char*, 2> quality_names = {"standard", "upload"};
inline const char* quality_name(Quality q) { return quality_names[static_cast<std::size_t>(q)]; }

// What a run does: a capture, or one of the modes a render farm asks for.
enum class Mode { capture, version, reference_frame, plan, clip, check_clip, join, soundtrack };

struct Options {
  Mode mode = Mode::capture;
  std::string video_path;  // empty: no video
  std::string frames_dir;  // empty: no PNG frames
  std::string wav_path;    // empty: no WAV
  std::string stems_dir;   // empty: no stems
  std::int64_t first_sample = 0;  // the span, in samples and frames of the whole piece
  std::int64_t sample_count = 0;
  std::int64_t first_frame = 0;
  std::int64_t frame_count = 0;
  int fps = 60;
  int width = frame::picture_width;  // the frames' size, of --scale or --size
  int height = frame::picture_height;
  int supersample = 1;  // each pixel the mean of an N x N block of a larger picture
  int jobs = 1;  // drawing contexts working side by side
  int audio_rate = 48000;  // of an AAC soundtrack, in Hz
  Encoding encoding;       // of an H.264 video
  // The span as typed, in nanoseconds; no end when it is a whole score cycle, which no
  // decimal ends exactly.
  std::int64_t start_ns = 0;
  std::optional<std::int64_t> end_ns;
  // The render farm's modes: the span is cut into clips of whole seconds, --clips of them
  // or clips of --clip-seconds; --plan prints the cut, --clip renders clip clip_number
  // into clip_file, --check-clip checks that file, --join joins the clips in join_dir.
  int clips = 0;  // 0: clips of clip_seconds
  int clip_seconds = 10;
  int clip_number = 0;  // from 1
  std::string clip_file;
  std::string join_dir;
  // --soundtrack alone encodes the span's soundtrack into this file; with --join, the join
  // copies it in instead of encoding the sound itself.
  std::string soundtrack_file;
  std::string source_path;  // --from: the frames are read from this video, not drawn
};

enum class Parsed { run, exit_now, bad };

struct ParseResult {
  Parsed status = Parsed::bad;
  Options options;
  std::string text;  // help or version for exit_now, the complaint for bad
};

ParseResult parse_command_line(int argc, const char* const* argv);

// round(nanoseconds x per_second / 10^9), halves rounded up, exactly: the frame or sample
// that a time in the piece falls on.
std::int64_t round_count(std::int64_t nanoseconds, std::int64_t per_second);

}  // namespace capture
