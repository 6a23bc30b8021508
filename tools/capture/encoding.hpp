// How a video's pictures and sound are encoded, as the command line chose it.
#pragma once

#include <array>
#include <cstddef>

namespace capture {

// How an H.264 video is encoded: x264's superfast preset at a constant quality, crf
// (standard), or what the large video sites recommend for an upload (upload): High
// profile, a key frame every half second, two B-frames, and a bit rate for the size and
// frame rate in place of a constant quality.
enum class Quality { standard, upload };
inline constexpr int default_crf = 23;  // x264's own default
struct Encoding {
  Quality quality = Quality::standard;
  int crf = default_crf;   // standard only
  int audio_rate = 48000;  // of an H.264 video's AAC soundtrack, in Hz
};
// The names --quality takes, in the order of Quality.
inline constexpr std::array<const char*, 2> quality_names = {"standard", "upload"};
inline const char* quality_name(Quality q) { return quality_names[static_cast<std::size_t>(q)]; }

}  // namespace capture
