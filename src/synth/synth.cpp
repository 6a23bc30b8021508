// The synthesizer's arithmetic. The output is bit-exact to the last sample, so every
// rounding to float below is deliberate, every constant keeps the width it is given,
// and the order of operations must stay as written.
#include "synth/synth.hpp"

#include <algorithm>
#include <cmath>

#include "synth/score.hpp"

namespace synth {
namespace {

constexpr double base_rate = 0.12;            // radians per sample of semitone 0 (about 421 Hz)
constexpr double semitone_exponent = 1.0 / 12;
constexpr float detune = 1.01f;               // second melody oscillator: the float 1.01, used in double
constexpr double crest_threshold = 0.6;       // a melody oscillator sounds only above this
constexpr double chord_threshold = 0.3;       // a chord voice sounds only below this
constexpr double chord_octaves = 0.25;        // chord voices sound two octaves down
constexpr int bass_transpose = -12;           // and the bass one octave more, at an eighth
constexpr double bass_octaves = 0.125;
constexpr double bass_fold = 4;               // the bass waveform is folded into [0, 4)

// Echo lines: y = 0.5 * (feedback * y[t - delay] + input * x + y[t - 1]).
constexpr float echo_feedback = 0.8f;
constexpr float echo_input = 0.2f;
constexpr double bass_feedback = 0.75;
constexpr double bass_input = 0.25;
constexpr double bass_limit = 0.75;
constexpr float output_gain = 0.6f;
constexpr double full_scale = 32767;
// The parts are floats in which 1.0 is 16-bit full scale, 32768.
constexpr double part_scale = static_cast<double>(output_gain) * full_scale / 32768;

// Read offsets into a mirrored line: index i + k holds the value from 16384 - k samples ago.
constexpr int previous_sample = echo_ring_size - 1;                         // t - 1
constexpr int three_steps_ago = echo_ring_size - 3 * step_samples;          // melody and chords
constexpr int step_and_a_half_ago = echo_ring_size - 3 * step_samples / 2;  // bass

// The loudness pulse restarts every second step.
constexpr int pulse_period = 2 * step_samples;  // samples

// The pitch of one part for the current step; a rest has no pitch.
struct Voice {
  bool sounds;
  int semitone;
};

Voice voice_at(const char* track, std::int32_t length, std::int64_t step, int transpose) {
  const char c = track_char(track, length, step);
  if (c == rest) return {false, 0};
  return {true, note_semitone(c) + transpose};
}

double echo_input_sum(const EchoLine& line, int i, double feedback, int delayed, double input,
                      double x) {
  return 0.5 * (feedback * line[i + delayed] + input * x + line[i + previous_sample]);
}

// Each value is written twice, so reads at i + k never need to wrap.
void echo_store(EchoLine& line, int i, double y) {
  const float stored = static_cast<float>(y);
  line[i] = stored;
  line[i + echo_ring_size] = stored;
}

// The melody and chord lines: stores the new value and returns it unrounded, as the
// mix takes it.
double echo(EchoLine& line, int i, double x) {
  const double y = echo_input_sum(line, i, static_cast<double>(echo_feedback), three_steps_ago,
                                  static_cast<double>(echo_input), x);
  echo_store(line, i, y);
  return y;
}

// The per-sample code below is forced inline: render and render_parts each get a copy
// of it, and the program's copy stays compiled as one function, as fast as when it was
// the only caller (BENCHMARKS.md). Left to itself, GCC would call the sources per
// sample once they have two callers.

// The sources take the absolute clock: the phase is never accumulated, so a repeated
// note continues one unbroken wave.
[[gnu::always_inline]] inline double melody_source(int semitone, std::int64_t clock) {
  const double p = angular_frequency(semitone) * static_cast<double>(clock);
  const float s1 = static_cast<float>(std::sin(p));
  const float s2 = static_cast<float>(std::sin(static_cast<double>(detune) * p));
  const double a1 = s1 > crest_threshold ? static_cast<double>(s1) * s1 : 0.0;
  const double a2 = s2 > crest_threshold ? static_cast<double>(s2) * s2 : 0.0;
  return (a1 + a2) * (static_cast<double>(pulse_envelope(clock)) + 1) * 0.5;
}

// The negative half-wave and the foot of the positive one, squared.
[[gnu::always_inline]] inline double chord_source(int semitone, std::int64_t clock) {
  const double v =
      std::sin(angular_frequency(semitone) * static_cast<double>(clock) * chord_octaves);
  return v < chord_threshold ? v * v : 0.0;
}

[[gnu::always_inline]] inline double bass_source(int semitone, std::int64_t clock) {
  const double v =
      std::sin(angular_frequency(semitone) * static_cast<double>(clock) * bass_octaves);
  const double v2 = v * v;
  const double v4 = v2 * v2;
  const float q = static_cast<float>(v4 * v4);
  return 4 * std::fmod(20 * (static_cast<double>(q) * q), bass_fold);
}

struct StepVoices {
  Voice melody;
  std::array<Voice, 3> chords;
  Voice bass;
};

// The notes change only at step boundaries, so the tracks are read once per step,
// not once per sample.
[[gnu::always_inline]] inline StepVoices step_voices(std::int64_t step) {
  return {
      voice_at(lead_track, lead_length, step, 0),
      {voice_at(chord_tracks[0], chord_length, step, 0),
       voice_at(chord_tracks[1], chord_length, step, 0),
       voice_at(chord_tracks[2], chord_length, step, 0)},
      voice_at(bass_track, bass_length, step, bass_transpose),
  };
}

// Samples are rendered in blocks, in two passes. First the five sources, part by part:
// nothing but libm calls that do not depend on one another, which the processor
// overlaps from one sample to the next. Then the echo lines and the mix, which call
// nothing, so their values stay in registers rather than being saved around each call.
constexpr std::int32_t block_samples = 64;
using BlockSource = std::array<double, block_samples>;

struct BlockSources {
  BlockSource melody;
  std::array<BlockSource, 3> chords;
  BlockSource bass;
};

template <double (*source)(int semitone, std::int64_t clock)>
[[gnu::always_inline]] inline void source_block(BlockSource& x, Voice voice, std::int64_t first,
                                                std::int32_t count) {
  if (!voice.sounds) {
    x.fill(0.0);  // a rest feeds its line silence, and the line's echo sounds on
    return;
  }
  for (std::int32_t n = 0; n < count; ++n) x[n] = source(voice.semitone, first + n);
}

// Where mix_block leaves each part's value besides the sample: nowhere for the program,
// which pays nothing for it since the empty call inlines away.
struct NoParts {
  void put(std::int32_t, double, double, double, double, double) const {}
  NoParts offset(std::int32_t) const { return {}; }
};

// Into the caller's buffers, which start at the block's first sample.
struct IntoParts {
  PartBuffers parts;
  void put(std::int32_t n, double melody, double chord0, double chord1, double chord2,
           double bass) const {
    parts.melody[n] = static_cast<float>(melody * part_scale);
    parts.chords[0][n] = static_cast<float>(chord0 * part_scale);
    parts.chords[1][n] = static_cast<float>(chord1 * part_scale);
    parts.chords[2][n] = static_cast<float>(chord2 * part_scale);
    parts.bass[n] = static_cast<float>(bass * part_scale);
  }
  IntoParts offset(std::int32_t by) const {
    return {{parts.melody + by,
             {parts.chords[0] + by, parts.chords[1] + by, parts.chords[2] + by},
             parts.bass + by}};
  }
};

template <typename Parts>
[[gnu::always_inline]] inline void mix_block(Synth& s, const BlockSources& x, std::int64_t first,
                                             std::int32_t count, std::int16_t* out,
                                             const Parts& parts) {
  for (std::int32_t n = 0; n < count; ++n) {
    const std::int64_t clock = first + n;
    const int i = static_cast<int>(clock & (echo_ring_size - 1));

    // The running mix is a float, rounded after each line is added.
    const double melody = echo(s.melody_line, i, x.melody[n]);
    float mix = static_cast<float>(melody);
    const double chord0 = echo(s.chord_lines[0], i, x.chords[0][n]);
    mix = static_cast<float>(mix + chord0);
    const double chord1 = echo(s.chord_lines[1], i, x.chords[1][n]);
    mix = static_cast<float>(mix + chord1);
    const double chord2 = echo(s.chord_lines[2], i, x.chords[2][n]);
    mix = static_cast<float>(mix + chord2);

    double z = echo_input_sum(s.bass_line, i, bass_feedback, step_and_a_half_ago, bass_input,
                              x.bass[n]);
    z = std::clamp(z, -bass_limit, bass_limit);
    // The pulse comes after the clamp, so the bass line's own echo fades with each pulse.
    z = z * pulse_envelope(clock);
    echo_store(s.bass_line, i, z);
    parts.put(n, melody, chord0, chord1, chord2, z);

    // Truncated toward zero; a rare peak above full scale clips rather than wrapping.
    const double level = (z + mix) * static_cast<double>(output_gain) * full_scale;
    out[n] = static_cast<std::int16_t>(std::clamp(level, -32768.0, 32767.0));
  }
}

// Renders count samples that all fall in one step.
template <typename Parts>
void render_in_step(Synth& s, const StepVoices& voices, std::int16_t* out, std::int32_t count,
                    const Parts& parts) {
  for (std::int32_t done = 0; done < count; done += block_samples) {
    const std::int32_t n = std::min(block_samples, count - done);
    const std::int64_t first = s.sample_clock + done;
    BlockSources x;
    source_block<melody_source>(x.melody, voices.melody, first, n);
    for (std::size_t k = 0; k < 3; ++k) {
      source_block<chord_source>(x.chords[k], voices.chords[k], first, n);
    }
    source_block<bass_source>(x.bass, voices.bass, first, n);
    mix_block(s, x, first, n, out + done, parts.offset(done));
  }
  s.sample_clock += count;
}

// Renders count samples, one step's run at a time, since the notes change only there.
template <typename Parts>
void render_steps(Synth& synth, std::int16_t* out, std::int32_t count, const Parts& parts) {
  for (std::int32_t done = 0; done < count;) {
    const std::int64_t step = score_step(synth.sample_clock);
    const std::int64_t step_end = (step + 1) << step_shift;
    const auto n = static_cast<std::int32_t>(
        std::min<std::int64_t>(count - done, step_end - synth.sample_clock));
    render_in_step(synth, step_voices(step), out + done, n, parts.offset(done));
    done += n;
  }
}

}  // namespace

double angular_frequency(int semitone) {
  return std::pow(2.0, semitone * semitone_exponent) * base_rate;
}

float pulse_envelope(std::int64_t sample_clock) {
  const auto phase = static_cast<double>(sample_clock & (pulse_period - 1));
  return static_cast<float>((pulse_period - phase) / pulse_period);
}

void render(Synth& synth, std::int16_t* out, std::int32_t count) {
  render_steps(synth, out, count, NoParts{});
}

void render_parts(Synth& synth, std::int16_t* out, const PartBuffers& parts, std::int32_t count) {
  render_steps(synth, out, count, IntoParts{parts});
}

void render_bytes(Synth& synth, std::uint8_t* out, std::int32_t byte_count) {
  std::array<std::int16_t, step_samples> samples;  // longer requests take several rounds
  const std::int32_t count = byte_count / 2;
  for (std::int32_t done = 0; done < count;) {
    const std::int32_t n = std::min(count - done, static_cast<std::int32_t>(samples.size()));
    render(synth, samples.data(), n);
    for (std::int32_t k = 0; k < n; ++k) {
      const auto bits = static_cast<std::uint16_t>(samples[k]);
      out[2 * (done + k)] = static_cast<std::uint8_t>(bits & 0xff);
      out[2 * (done + k) + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    done += n;
  }
}

}  // namespace synth
