// A span cut into clips for a render farm, and into the segments its H.264 video is
// made of, printed for the farm's script to read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace capture {

struct Options;

// A stretch of the span: from start_ns for length_ns, and the frames and samples a
// capture of it holds.
struct Piece {
  std::int64_t start_ns = 0;
  std::int64_t length_ns = 0;
  std::int64_t first_frame = 0;
  std::int64_t frames = 0;
  std::int64_t first_sample = 0;
  std::int64_t samples = 0;
};

// The span cut into clips of whole seconds from its start (--clips or --clip-seconds), the
// last taking the fraction left over. Throws Failure with status 2 when the clips asked
// for do not fit the span.
std::vector<Piece> clip_cut(const Options& options);

// The segment grid: the span cut at every whole second from its start, the last segment
// taking the fraction left over (a span under a second is one segment). Every clip of
// every cut is a run of whole segments, every segment holds frames, and each whole
// second holds exactly --fps of them. It follows the span alone, never the cut.
std::vector<Piece> segment_grid(const Options& options);

// The segments of the grid that make up clip, in order.
std::vector<Piece> segments_of(const std::vector<Piece>& grid, const Piece& clip);

// The span cut into clips, as lines of tab-separated fields: first
//   span  FIRST_FRAME FRAMES FIRST_SAMPLE SAMPLES WIDTH HEIGHT
// then for each clip, in order,
//   clip  START SECONDS FIRST_FRAME FRAMES FIRST_SAMPLE SAMPLES
// where START and SECONDS are the decimals to capture the clip with.
std::string clip_plan(const Options& options);

// Decimal seconds, exactly, from nanoseconds: 10.5, 3, 0.000000001.
std::string decimal_seconds(std::int64_t nanoseconds);

}  // namespace capture
