// The whole capture, from options to finished files.
#pragma once

#include <cstdint>

namespace capture {

struct Options;

// Makes every output the options ask for, or fails leaving none half-made; counts the
// PNG frames completed in frames_written. Progress is shown when stderr is a terminal.
void run_capture(const Options& options, std::int64_t& frames_written);

// Blocks up to this size are kept in the heap for reuse rather than mapped and unmapped
// each time: Mesa's in this process, ffmpeg's packets in the encoder.
inline constexpr int reused_block_bytes = 64 << 20;

// Keeps the large blocks Mesa allocates for every frame in the heap for reuse; a process
// setting, made once at its start.
void reuse_large_blocks();

}  // namespace capture
