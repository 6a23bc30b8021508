// Frames drawn side by side on several offscreen contexts, handed on in order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "offscreen/offscreen.hpp"
#include "frame/frame.hpp"
#include "common/picture.hpp"

namespace common {

struct Frame {
  std::int64_t index = -1;         // the frame's number in the piece
  std::vector<std::uint8_t> rgba;  // bottom row first
  std::vector<std::uint8_t> png;   // empty unless asked for
};

// Where the piece's picture lies in a frame of width x height: the largest whole
// multiple of the smallest that fits, centred, its corner on even pixels so that no 2 x 2
// block of a 4:2:0 video holds both picture and frame. The frame is at least the smallest.
offscreen::Rectangle picture_in_frame(int width, int height);

// Refuses, as a bad command line, frames of width x height whose picture, supersample
// times larger each way, is larger than display's GL can draw.
void check_drawable(const offscreen::Display& display, int width, int height, int supersample);

// Contexts that fit in memory side by side for frames of picture's size, drawn
// supersample times larger each way, at most wanted: the peak stays under a fixed budget
// at every size.
int jobs_that_fit(int wanted, const Picture& picture);

// Draws frames first, first + 1, ... of picture's size, each its picture_in_frame on
// black, drawn supersample times larger, at the given scene times on jobs contexts at once
// and hands them to deliver strictly in order, on the calling thread. A throw from
// deliver, or an interruption, stops the drawing and passes on. The pixel buffers are
// reused once deliver returns.
void draw_frames(const offscreen::Display& display, std::int64_t first,
                 const std::vector<float>& scene_times, const Picture& picture, int jobs,
                 bool want_png,
                 const std::function<void(const Frame&)>& deliver);

}  // namespace common
