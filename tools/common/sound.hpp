// The soundtrack as bytes: the synthesizer brought to a span's first sample, its samples
// written raw or in a WAV, and the one WAV header of the soundtrack and the stems.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace synth {
struct Synth;
}

namespace common {

// The synthesizer's state at sample first, rendered from the start of the piece (its state
// at a sample depends on every sample before it); progress is told the samples done.
// An interruption stops it.
std::unique_ptr<synth::Synth> sound_at(std::int64_t first,
                                       const std::function<void(std::int64_t)>& progress = {});

// How a mono WAV at the soundtrack's rate holds its samples: 16-bit integers (the
// soundtrack) or 32-bit IEEE floats (the stems, 1.0 at 16-bit full scale).
enum class WavSamples { int16, float32 };
// The header of such a WAV of count samples, its data following it.
std::vector<std::uint8_t> wav_header(WavSamples kind, std::int64_t count);
// The most samples such a WAV holds: its sizes are 32-bit.
std::int64_t longest_wav(WavSamples kind);
// Why such a WAV cannot hold count samples, as in "at most 194 seconds (a WAV's sizes are
// 32-bit)", or "" when it can.
std::string wav_too_long(WavSamples kind, std::int64_t count);

// The soundtrack from a state on, count samples, as 16-bit mono at 22050 Hz: in a WAV with
// its header, or raw for the encoder (advancing state). Throw as write_all does.
void write_wav(int fd, const std::string& shown, const synth::Synth& start, std::int64_t count);
void write_raw_samples(int fd, const std::string& shown, synth::Synth& state, std::int64_t count,
                       int stall_seconds = 0, const std::atomic<bool>* cancelled = nullptr);

}  // namespace common
