// The synthesizer: renders the built-in score, sample by sample, into signed 16-bit
// mono at 22050 Hz. Pure computation: no SDL, no locks, no allocation and no state but
// the Synth it is handed, so the same code serves the program's audio callback, the
// tests, the benchmarks and offline rendering.
#pragma once

#include <array>
#include <cstdint>

namespace synth {

inline constexpr int sample_rate = 22050;             // samples per second
inline constexpr int step_shift = 12;                 // one score step lasts 2^12 samples,
inline constexpr int step_samples = 1 << step_shift;  // that is 4096
inline constexpr int echo_ring_size = 16384;          // samples of history in an echo line
inline constexpr std::int64_t cycle_samples = std::int64_t{512} << step_shift;  // one score cycle

// An echo line holds its ring twice over, so that any delay up to the ring size can be
// read at index i + k without wrapping (see synth.cpp).
using EchoLine = std::array<float, 2 * echo_ring_size>;

// All the synthesizer's state. Zero-initialised, it is the state at program start.
struct Synth {
  std::int64_t sample_clock = 0;  // samples produced so far; 64 bits, so it never wraps
  EchoLine melody_line{};
  std::array<EchoLine, 3> chord_lines{};
  EchoLine bass_line{};
};

// The three score rules are inline, so that a loop that applies them per sample, as the
// benchmarks' floor does, pays for no call.

// Semitone number of a note letter: "A".."Z" give 12..37, "a".."z" give -12..13.
inline int note_semitone(char letter) {
  if (letter < 'a') return letter - 'A' + 12;
  return letter - 'a' - 12;
}

// The score step that a sample clock falls in.
inline std::int64_t score_step(std::int64_t sample_clock) { return sample_clock >> step_shift; }

// The character that a track plays at a step; length is the track's own length.
inline char track_char(const char* track, std::int32_t length, std::int64_t step) {
  return track[step % length];
}

// Angular frequency of a semitone, in radians per sample.
double angular_frequency(int semitone);

// The loudness pulse shared by the melody and the bass: 1 at the start of every
// second step (8192 samples), falling linearly to 1/8192.
float pulse_envelope(std::int64_t sample_clock);

// Renders count samples from the state and advances its clock by count.
void render(Synth& synth, std::int16_t* out, std::int32_t count);

// As render, into byte_count / 2 signed 16-bit little-endian samples, the form an audio
// device or a WAV file takes; a byte_count below 2 writes nothing. Safe on a real-time
// thread: no locks, no allocation.
void render_bytes(Synth& synth, std::uint8_t* out, std::int32_t byte_count);

// The five parts of the music, each as its line adds it to the mix: the melody and chord
// lines after their echo, the bass after its clamp and pulse. Each pointer is to count
// floats. The values are scaled as the mix is, and so that 1.0 is 16-bit full scale
// (32768): the five summed, times 32768, make the sample before it is truncated, within
// the roundings of float parts.
struct PartBuffers {
  float* melody;
  std::array<float*, 3> chords;
  float* bass;
};

// As render, and also writes each part's values. The samples in out are the ones render
// gives.
void render_parts(Synth& synth, std::int16_t* out, const PartBuffers& parts, std::int32_t count);

}  // namespace synth
