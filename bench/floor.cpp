// The floor loop. It applies the synthesizer's own score rules, which are inline, and
// repeats its phase arguments, so that everything it spends outside libm is a handful
// of instructions.
#include "floor.hpp"

#include <cmath>

#include "synth/score.hpp"
#include "synth/synth.hpp"

namespace bench {
namespace {

constexpr double base_rate = 0.12;  // radians per sample of semitone 0
constexpr double semitone_exponent = 1.0 / 12;
constexpr float detune = 1.01f;

double angular_frequency(char letter, int transpose) {
  const int semitone = synth::note_semitone(letter) + transpose;
  return std::pow(2.0, semitone * semitone_exponent) * base_rate;
}

}  // namespace

double floor_samples(std::int64_t first_clock, std::int32_t count) {
  double sum = 0;
  for (std::int64_t clock = first_clock; clock < first_clock + count; ++clock) {
    const double t = static_cast<double>(clock);
    const std::int64_t step = synth::score_step(clock);

    const char lead = synth::track_char(synth::lead_track, synth::lead_length, step);
    if (lead != synth::rest) {
      const double p = angular_frequency(lead, 0) * t;
      sum += std::sin(p) + std::sin(static_cast<double>(detune) * p);
    }
    for (const char* track : synth::chord_tracks) {
      const char chord = synth::track_char(track, synth::chord_length, step);
      if (chord != synth::rest) sum += std::sin(angular_frequency(chord, 0) * t * 0.25);
    }
    const char bass = synth::track_char(synth::bass_track, synth::bass_length, step);
    if (bass != synth::rest) {
      // The remainder's dividend is the bass's own, so fmod takes the same path.
      const double v = std::sin(angular_frequency(bass, -12) * t * 0.125);
      const double v2 = v * v;
      const double v4 = v2 * v2;
      const float q = static_cast<float>(v4 * v4);
      sum += std::fmod(20 * (static_cast<double>(q) * q), 4.0);
    }
  }
  return sum;
}

}  // namespace bench
