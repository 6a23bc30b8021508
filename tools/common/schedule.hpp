// The frame schedule: the live frame loop replayed at a fixed frame rate.
#pragma once

#include <cstdint>
#include <vector>

namespace common {

// What SDL_GetTicks would report at frame n of a loop running at fps frames per
// second, in whole milliseconds since the loop began.
std::uint32_t frame_elapsed_ms(std::int64_t frame, int fps);

// The scene times of frames first .. first + count - 1 by the live loop's smoothing
// rule; each frame's time depends on all the frames before it.
std::vector<float> frame_scene_times(std::int64_t first, std::int64_t count, int fps);

}  // namespace common
