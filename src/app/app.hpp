// The parts of the frame loop that need no window system: the scene clock and the
// drawing of one frame. The live program and the capture tool share them.
#pragma once

#include <cstdint>

namespace app {

inline constexpr int window_width = 640;
inline constexpr int window_height = 480;

// The next frame's scene time: a quarter of the way from scene_time to the
// milliseconds elapsed since the loop began, rounded once to float.
float advance_scene_time(float scene_time, std::uint32_t elapsed_ms);

// Clears the frame buffer to black and draws the scene at scene_time into a
// viewport of width x height pixels.
void render_frame(float scene_time, int width, int height);

}  // namespace app
