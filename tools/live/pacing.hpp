// The stream's clock: frame slots at fixed times after the start.
#pragma once

#include <chrono>
#include <cstdint>

namespace live {

// When slot n (from 0) is due after the stream started: n / fps seconds, exact in whole
// nanoseconds for any n a stream reaches, so the slots never drift from the wall clock.
std::chrono::nanoseconds slot_time(std::int64_t slot, int fps);
// The slot due at elapsed: the last whose time has come.
std::int64_t slot_at(std::chrono::nanoseconds elapsed, int fps);

}  // namespace live
