// The whole capture, from options to finished files.
#pragma once

#include <cstdint>

namespace capture {

struct Options;

// Makes every output the options ask for, or fails leaving none half-made; counts the
// PNG frames given their names in frames_written (all of them or none). Progress is
// shown when stderr is a terminal.
void run_capture(const Options& options, std::int64_t& frames_written);

}  // namespace capture
