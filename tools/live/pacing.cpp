// The stream's clock in whole numbers.
#include "pacing.hpp"

#include "common/span.hpp"

namespace live {
namespace {
using common::nanoseconds_per_second;
}

std::chrono::nanoseconds slot_time(std::int64_t slot, int fps) {
  // Whole seconds and the rest apart, so that slot * 10^9 never overflows.
  return std::chrono::nanoseconds(slot / fps * nanoseconds_per_second + slot % fps * nanoseconds_per_second / fps);
}

std::int64_t slot_at(std::chrono::nanoseconds elapsed, int fps) {
  const std::int64_t ns = elapsed.count();
  if (ns < 0) return 0;
  std::int64_t slot = ns / nanoseconds_per_second * fps + ns % nanoseconds_per_second * fps / nanoseconds_per_second;
  // The division above may land one past; slot_time is the rule.
  while (slot > 0 && slot_time(slot, fps).count() > ns) --slot;
  while (slot_time(slot + 1, fps).count() <= ns) ++slot;
  return slot;
}

}  // namespace live
