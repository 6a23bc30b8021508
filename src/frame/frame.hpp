// One frame of the piece, free of any window system: the picture's size, the scene clock
// and the drawing of a frame. The windowed program (src/app), the tools, the tests and
// the benchmarks share them.
#pragma once

#include <cstdint>

#include "scene/scene.hpp"

namespace frame {

// The window's size in pixels; the capture tool draws multiples of it.
inline constexpr int picture_width = 640;
inline constexpr int picture_height = 480;

// The next frame's scene time: a quarter of the way from scene_time to the
// milliseconds elapsed since the loop began, rounded once to float.
float advance_scene_time(float scene_time, std::uint32_t elapsed_ms);

// How a frame is drawn: plainly, as the piece draws it, call for call, or culled, the
// same pixels with less work (scene::draw_frame_culled), as the tools draw it.
enum class Drawing { plain, culled };

// Clears the frame buffer to black and draws the scene, as set up in the current
// context, at scene_time into a viewport of width x height pixels; culled, only share's
// part of it.
void render_frame(const scene::Scene& scene, float scene_time, int width, int height,
                  Drawing drawing = Drawing::plain, scene::Share share = {});

}  // namespace frame
