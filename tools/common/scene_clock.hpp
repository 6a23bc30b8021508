// The piece's scene clock at a fixed frame rate: the windowed program's frame loop
// replayed, frame by frame, for any tool that draws the piece's frames.
#pragma once

#include <cstdint>
#include <vector>

namespace common {

// The scene clock frame by frame, as the windowed program's frame loop sets it when it
// draws at fps: each frame's time depends on every frame before it; the elapsed
// milliseconds wrap at 2^32 as that program's timer does, and the count of frames is
// 64-bit, so the clock stays right past 2^31 ms.
class SceneClock {
 public:
  // At frame first (each frame before it replayed; a frame takes nanoseconds).
  SceneClock(std::int64_t first, int fps);
  // Moves on to the next frame and gives its scene time.
  float next();
  std::int64_t frame() const { return frame_; }  // the frame next() gives next

 private:
  int fps_;
  std::int64_t frame_ = 0;
  float time_ = 0;  // as the windowed program's loop starts
};

// The scene times of frames first .. first + count - 1.
std::vector<float> frame_scene_times(std::int64_t first, std::int64_t count, int fps);

}  // namespace common
