// A span cut into clips for a render farm, printed for the farm's script to read.
#pragma once

#include <cstdint>
#include <string>

namespace capture {

struct Options;

// The span cut into clips, as lines of tab-separated fields: first
//   span  FIRST_FRAME FRAMES FIRST_SAMPLE SAMPLES WIDTH HEIGHT
// then for each clip, in order,
//   clip  START SECONDS FIRST_FRAME FRAMES FIRST_SAMPLE SAMPLES
// where START and SECONDS are the decimals to capture the clip with. Throws Failure with
// status 2 when the clips asked for do not fit the span.
std::string clip_plan(const Options& options);

// Decimal seconds, exactly, from nanoseconds: 10.5, 3, 0.000000001.
std::string decimal_seconds(std::int64_t nanoseconds);

}  // namespace capture
