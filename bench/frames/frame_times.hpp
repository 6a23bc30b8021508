// The scene times the frame benchmarks draw at: the piece as the live loop sees it
// at about 35 frames per second, over its first half minute and round again, so the
// Mesa frame and the no-op frame cover the same pictures.
#pragma once

#include <cstdint>

namespace bench {

inline constexpr float frame_interval_ms = 1000.0f / 35;
inline constexpr std::int64_t frames_per_round = 1024;

inline float frame_scene_time(std::int64_t frame) {
  return static_cast<float>(frame % frames_per_round) * frame_interval_ms;
}

}  // namespace bench
