// What a tool sets for its whole process as it starts, before it opens a file or starts
// a thread: the standard descriptors held open, the signals watched or ignored, and large
// blocks kept for reuse.
#pragma once

namespace common {

// Everything below, in its order, and the signals: the stopping ones taken by one watcher
// thread (watch_signals), a dead ffmpeg and a file-size limit told as failed writes
// rather than ending the process. A tool's main calls it first of all.
void start_tool();

// At start, before anything else opens a file: a standard descriptor that is closed gets
// /dev/null, so that no file the tool opens takes its number (and Mesa's messages for
// stderr never land in an output). Remembers which were closed.
void guard_standard_descriptors();
// Whether standard descriptor n (0, 1 or 2) was closed when the tool started.
bool closed_when_started(int n);

// Blocks up to this size are kept in the heap for reuse rather than mapped and unmapped
// each time: Mesa's in this process, ffmpeg's packets in the encoder.
inline constexpr int reused_block_bytes = 64 << 20;

// Keeps the large blocks Mesa allocates for every frame in the heap for reuse; a process
// setting, made once at its start.
void reuse_large_blocks();

}  // namespace common
