// The floor of the synthesizer's cost: only the libm calls the score forces on each
// sample, with the same arguments, and none of the synthesizer's own bookkeeping.
#pragma once

#include <cstdint>

namespace bench {

// The score steps a benchmark plays: [first_step, end_step).
struct StepRange {
  std::int64_t first_step;
  std::int64_t end_step;
};

inline constexpr StepRange whole_cycle = {0, 512};
inline constexpr StepRange all_four_parts = {256, 384};  // melody, chords and bass all sound

// For each of count samples from first_clock: looks up every track's character and,
// for each part that sounds, calls pow and sin (two sin for the melody; sin and fmod
// for the bass) on the synthesizer's own arguments. Returns the sum of the results,
// so that none of the calls can be left out.
double floor_samples(std::int64_t first_clock, std::int32_t count);

}  // namespace bench
