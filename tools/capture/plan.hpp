// A span cut into clips for a render farm, and into the segments its H.264 video is
// made of, printed for the farm's script to read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/picture.hpp"
#include "common/span.hpp"

namespace capture {

// How a span is cut into clips: clips of them, or clips of clip_seconds when clips is 0.
struct Cut {
  int clips = 0;
  int clip_seconds = 10;
};

// The span cut into clips of whole seconds from its start, the last taking the fraction
// left over. Throws Failure with status 2 when the clips asked for do not fit the span.
std::vector<common::Span> clip_cut(const common::Span& span, int fps, const Cut& cut);

// The segment grid: the span cut at every whole second from its start, the last segment
// taking the fraction left over (a span under a second is one segment). Every clip of
// every cut is a run of whole segments, every segment holds frames, and each whole
// second holds exactly fps of them. It follows the span alone, never the cut.
std::vector<common::Span> segment_grid(const common::Span& span, int fps);

// The segments of the grid that make up clip, in order.
std::vector<common::Span> segments_of(const std::vector<common::Span>& grid, const common::Span& clip);

// The plan --plan prints: lines of a kind and its fields, separated by tabs; one span
// line, then a clip line a clip, in order, whose START and SECONDS are the decimals of
// --start and --seconds that capture the clip. DRAWN_WIDTH and DRAWN_HEIGHT are the size
// each picture is drawn at, supersample times the frame's each way.
inline constexpr std::array<const char*, 9> plan_span_line = {
    "span", "FIRST_FRAME", "FRAMES", "FIRST_SAMPLE", "SAMPLES", "WIDTH", "HEIGHT", "DRAWN_WIDTH", "DRAWN_HEIGHT"};
inline constexpr std::array<const char*, 7> plan_clip_line = {
    "clip", "START", "SECONDS", "FIRST_FRAME", "FRAMES", "FIRST_SAMPLE", "SAMPLES"};
// The two lines' forms, one a line, fields between spaces, for the help and the manual.
std::string plan_format();
// The plan of a span of the picture's frames, cut as cut asks.
std::string clip_plan(const common::Span& span, const Cut& cut, const common::Picture& picture);

// Decimal seconds, exactly, from nanoseconds: 10.5, 3, 0.000000001.
std::string decimal_seconds(std::int64_t nanoseconds);

}  // namespace capture
