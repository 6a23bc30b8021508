// A returned clip's pictures checked against the plan rather than against the clip's own
// word: one frame, chosen here at random once the clip is in, is drawn on this machine and
// compared with the same frame decoded from the clip. A clip that holds another clip's or
// another span's pictures under a correct header and correct checksums is refused.
#pragma once

#include <cstdint>
#include <string>

#include "common/picture.hpp"
#include "mp4_index.hpp"

namespace capture {

// How far a decoded frame may lie from the one drawn here: compared in blocks of
// compare_block x compare_block pixels, the mean of each block's red, green and blue,
// a block counts as differing past block_tolerance levels (of 255); a frame differs when
// more than differing_blocks_per_mille of its blocks do. At --crf 51, the worst quality
// the tool encodes, no block of an honest frame went past the tolerance at 640 x 480 or
// 320 x 240 (blocks of 8 did: 3 to 6 %); frames a second apart differed in 8 to 23 % of
// their blocks, a few seconds apart in over 40 %.
inline constexpr int compare_block = 16;
inline constexpr int block_tolerance = 24;
inline constexpr int differing_blocks_per_mille = 20;

// The frame picked for a clip: frame frame_in_video of the video in segment, which is
// frame piece_frame of the piece.
struct SampledFrame {
  SegmentBytes segment;
  bool lossless = false;  // an FFV1 Matroska segment, else an H.264 MP4 one
  std::int64_t frame_in_video = 0;
  std::int64_t piece_frame = 0;
};

// Draws the sampled frame here at the picture's size and supersample, decodes it from the
// clip with ffmpeg, and compares them; throws Failure, refused first, when they differ.
void check_frame_content(const std::string& ffmpeg, const SampledFrame& sampled, const common::Picture& picture,
                         const std::string& refused);

// A whole number from 0 to count - 1, from the system's random source: which frame a
// machine must hold is known to it only once its clip is in.
std::int64_t random_below(std::int64_t count);

}  // namespace capture
