// The stream's clock: frame slots at fixed times after the start, the piece's frame and
// samples in each, and the scene clock the live program would show at each frame.
#pragma once

#include <chrono>
#include <cstdint>

namespace live {

// When slot n (from 0) is due after the stream started: n / fps seconds, exact in whole
// nanoseconds for any n a stream reaches, so the slots never drift from the wall clock.
std::chrono::nanoseconds slot_time(std::int64_t slot, int fps);
// The slot due at elapsed: the last whose time has come.
std::int64_t slot_at(std::chrono::nanoseconds elapsed, int fps);

// The first sample of the piece's soundtrack that plays with frame n at fps.
std::int64_t first_sample_of_frame(std::int64_t frame, int fps);

// The piece's scene clock frame by frame, as the live program's frame loop sets it when
// it draws at fps: each frame's time depends on every frame before it; the elapsed
// milliseconds wrap at 2^32 as the live program's timer does, and the count of frames is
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
  float time_ = 0;
};

}  // namespace live
