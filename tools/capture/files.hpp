// Bytes for the outputs: PNG pictures, the soundtrack, and writes that an interruption or
// a stalled reader can end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace synth {
struct Synth;
}

namespace capture {

// PNG bytes of an RGBA picture stored bottom row first; alpha is dropped.
std::vector<std::uint8_t> encode_png(const std::uint8_t* rgba, int width, int height);

std::string frame_file_name(std::int64_t frame);  // frame_000000.png, ...

// Writes all of bytes to fd and gives up when it takes nothing for stall_seconds (0: waits
// as long as it takes). It never blocks for longer than the poll interval where fd is
// non-blocking or a socket, so an interruption (thrown) or cancelled (ECANCELED) ends it
// soon. Returns errno of a failed write, ETIMEDOUT for a stall, or 0.
int write_all(int fd, const void* bytes, std::size_t size, int stall_seconds,
              const std::atomic<bool>* cancelled = nullptr);

// value's low bytes, least significant first, at at: a field of a WAV header.
void put_le(std::uint8_t* at, std::uint32_t value, int bytes);

// The synthesizer's state at sample first, rendered from the start of the piece (its state
// at a sample depends on every sample before it); progress is told the samples done.
// An interruption stops it.
std::unique_ptr<synth::Synth> sound_at(std::int64_t first,
                                       const std::function<void(std::int64_t)>& progress = {});

// The soundtrack from a state on, count samples, as 16-bit mono at 22050 Hz: in a WAV with
// its header, or raw for the encoder (advancing state). Return as write_all does.
int write_wav(int fd, const synth::Synth& start, std::int64_t count);
int write_raw_samples(int fd, synth::Synth& state, std::int64_t count, int stall_seconds = 0,
                      const std::atomic<bool>* cancelled = nullptr);

}  // namespace capture
