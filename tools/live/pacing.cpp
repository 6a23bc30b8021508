// The stream's clock in whole numbers.
#include "pacing.hpp"

#include "common/schedule.hpp"
#include "frame/frame.hpp"
#include "synth/synth.hpp"

namespace live {
namespace {
constexpr std::int64_t ns_per_second = 1'000'000'000;
}

std::chrono::nanoseconds slot_time(std::int64_t slot, int fps) {
  // Whole seconds and the rest apart, so that slot * 10^9 never overflows.
  return std::chrono::nanoseconds(slot / fps * ns_per_second + slot % fps * ns_per_second / fps);
}

std::int64_t slot_at(std::chrono::nanoseconds elapsed, int fps) {
  const std::int64_t ns = elapsed.count();
  if (ns < 0) return 0;
  std::int64_t slot = ns / ns_per_second * fps + ns % ns_per_second * fps / ns_per_second;
  // The division above may land one past; slot_time is the rule.
  while (slot > 0 && slot_time(slot, fps).count() > ns) --slot;
  while (slot_time(slot + 1, fps).count() <= ns) ++slot;
  return slot;
}

std::int64_t first_sample_of_frame(std::int64_t frame, int fps) {
  return frame / fps * synth::sample_rate + frame % fps * synth::sample_rate / fps;
}

SceneClock::SceneClock(std::int64_t first, int fps) : fps_(fps) {
  while (frame_ < first) next();
}

float SceneClock::next() {
  time_ = frame::advance_scene_time(time_, common::frame_elapsed_ms(frame_, fps_));
  ++frame_;
  return time_;
}

}  // namespace live
