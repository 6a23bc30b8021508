#include "common/span.hpp"

#include "synth/synth.hpp"

namespace common {
namespace {

// Products of nanoseconds and rates outgrow 64 bits; GCC's 128-bit integer holds them.
__extension__ typedef __int128 wide_int;

// numerator / denominator to the nearest whole number, halves rounded up, exactly.
wide_int rounded_half_up(wide_int numerator, wide_int denominator) {
  return (2 * numerator + denominator) / (2 * denominator);
}

}  // namespace

std::int64_t round_count(std::int64_t nanoseconds, std::int64_t per_second) {
  return static_cast<std::int64_t>(
      rounded_half_up(static_cast<wide_int>(nanoseconds) * per_second, nanoseconds_per_second));
}

std::int64_t first_sample_of_frame(std::int64_t frame, int fps) {
  return static_cast<std::int64_t>(rounded_half_up(static_cast<wide_int>(frame) * synth::sample_rate, fps));
}

Span span_between(std::int64_t start_ns, std::int64_t end_ns, int fps) {
  const std::int64_t first_frame = round_count(start_ns, fps);
  const std::int64_t first_sample = round_count(start_ns, synth::sample_rate);
  return {start_ns,     end_ns, first_frame, round_count(end_ns, fps) - first_frame,
          first_sample, round_count(end_ns, synth::sample_rate) - first_sample};
}

std::optional<Span> whole_cycle(std::int64_t start_ns, int fps) {
  // The cycle's own end, start + cycle_samples / sample_rate seconds, is a fraction of a
  // nanosecond: its frame is counted from it exactly.
  const wide_int end_in_sample_units = static_cast<wide_int>(start_ns) * synth::sample_rate +
                                       static_cast<wide_int>(synth::cycle_samples) * nanoseconds_per_second;
  const auto end_frame = static_cast<std::int64_t>(rounded_half_up(
      end_in_sample_units * fps, static_cast<wide_int>(nanoseconds_per_second) * synth::sample_rate));
  const std::int64_t below =
      start_ns + synth::cycle_samples * nanoseconds_per_second / synth::sample_rate;
  // Of the nanoseconds either side of it, the first that ends the same frames and samples.
  // Neither would only if a frame's boundary and a sample's fell within that nanosecond,
  // on opposite sides of the end; a test tries every start that puts the end near a
  // sample's boundary, at every frame rate, and one always does.
  for (const std::int64_t end_ns : {below, below + 1}) {
    const Span span = span_between(start_ns, end_ns, fps);
    if (span.samples == synth::cycle_samples && span.first_frame + span.frames == end_frame) return span;
  }
  return std::nullopt;
}

}  // namespace common
