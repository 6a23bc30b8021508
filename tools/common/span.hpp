// A stretch of the piece, from one time to another, and the frames and samples it holds:
// the whole span a capture makes, a render farm's clip, a segment of a video, a stream's
// first frame.
#pragma once

#include <cstdint>
#include <optional>

namespace common {

inline constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// Times are whole nanoseconds into the piece, exactly as typed, so that spans that meet
// hold every frame and sample once: the frames are round(start x fps) to
// round(end x fps) - 1, the samples likewise at the sound's rate.
struct Span {
  std::int64_t start_ns = 0;
  std::int64_t end_ns = 0;
  std::int64_t first_frame = 0;
  std::int64_t frames = 0;
  std::int64_t first_sample = 0;
  std::int64_t samples = 0;
};

// round(nanoseconds x per_second / 10^9), halves rounded up, exactly: the frame or sample
// that a time in the piece falls on.
std::int64_t round_count(std::int64_t nanoseconds, std::int64_t per_second);

// The first sample of the soundtrack that plays with frame n at fps: n / fps seconds at
// the sound's rate, halves rounded up, as a span's first sample is.
std::int64_t first_sample_of_frame(std::int64_t frame, int fps);

// The span from start_ns to end_ns at fps frames a second.
Span span_between(std::int64_t start_ns, std::int64_t end_ns, int fps);

// One score cycle from start_ns: its samples exactly, and the frames that round to its
// end. The cycle ends between two whole nanoseconds; its end_ns is the one that gives
// those same frames and samples, so that the span can be cut at whole nanoseconds; one
// always does, but a start where neither would gets nothing rather than a wrong cut.
std::optional<Span> whole_cycle(std::int64_t start_ns, int fps);

}  // namespace common
