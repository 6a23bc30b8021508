// Frames drawn side by side on several offscreen contexts, handed on in order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace offscreen {
class Display;
}

namespace capture {

struct Frame {
  std::int64_t index = -1;         // the frame's number in the piece
  std::vector<std::uint8_t> rgba;  // bottom row first
  std::vector<std::uint8_t> png;   // empty unless asked for
};

// Contexts that fit in memory side by side for pictures of width x height drawn
// supersample times larger each way, at most wanted: the peak stays under a fixed
// budget at every size.
int jobs_that_fit(int wanted, int width, int height, int supersample);

// Draws frames first, first + 1, ... at the given scene times on jobs contexts at once
// and hands them to deliver strictly in order, on the calling thread. A throw from
// deliver, or an interruption, stops the drawing and passes on. The pixel buffers are
// reused once deliver returns.
void draw_frames(const offscreen::Display& display, std::int64_t first,
                 const std::vector<float>& scene_times, int width, int height, int supersample,
                 int jobs, bool want_png,
                 const std::function<void(const Frame&)>& deliver);

}  // namespace capture
