// The frame schedule: the live frame loop replayed at a fixed frame rate.
#include "common/schedule.hpp"
#include "frame/frame.hpp"

namespace common {

std::uint32_t frame_elapsed_ms(std::int64_t frame, int fps) {
  return static_cast<std::uint32_t>(frame * 1000 / fps);
}

std::vector<float> frame_scene_times(std::int64_t first, std::int64_t count, int fps) {
  std::vector<float> times(static_cast<std::size_t>(count));
  float scene_time = 0;  // as the live loop starts; a clip replays the frames before it
  for (std::int64_t n = 0; n < first + count; ++n) {
    scene_time = frame::advance_scene_time(scene_time, frame_elapsed_ms(n, fps));
    if (n >= first) times[static_cast<std::size_t>(n - first)] = scene_time;
  }
  return times;
}

}  // namespace common
