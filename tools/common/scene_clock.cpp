#include "common/scene_clock.hpp"

#include "frame/frame.hpp"

namespace common {
namespace {

// What SDL_GetTicks would report at frame n of a loop running at fps frames per second,
// in whole milliseconds since the loop began.
std::uint32_t frame_elapsed_ms(std::int64_t frame, int fps) {
  return static_cast<std::uint32_t>(frame * 1000 / fps);
}

}  // namespace

SceneClock::SceneClock(std::int64_t first, int fps) : fps_(fps) {
  while (frame_ < first) next();
}

float SceneClock::next() {
  time_ = frame::advance_scene_time(time_, frame_elapsed_ms(frame_, fps_));
  ++frame_;
  return time_;
}

std::vector<float> frame_scene_times(std::int64_t first, std::int64_t count, int fps) {
  std::vector<float> times(static_cast<std::size_t>(count));
  SceneClock clock(first, fps);  // a clip replays the frames before it
  for (float& time : times) time = clock.next();
  return times;
}

}  // namespace common
