// The score's contents and the pitch and timing rules that read it.
#include <gtest/gtest.h>

#include "synth/score.hpp"
#include "synth/synth.hpp"

namespace {

// The cases write steps as row x 16 + column: the lower-case x in row 22 at column 6 is step 358.
TEST(Score, CharactersAtSteps) {
  struct Case {
    const char* name;
    const char* track;
    std::int32_t length;
    std::int64_t step;
    char expected;
  };
  // The wrap case reads step 768 and must find the same 'J' as step 256; the bass's silence from
  // row 24 starts at step 384.
  const Case cases[] = {
      {"melody rests through its first half", synth::lead_track, synth::lead_length, 255, '.'},
      {"melody's first note", synth::lead_track, synth::lead_length, 256, 'J'},
      {"melody row 16", synth::lead_track, synth::lead_length, 262, 'M'},
      {"melody's lower-case x, row 22", synth::lead_track, synth::lead_length, 22 * 16 + 6, 'x'},
      {"melody's lower-case x, row 30", synth::lead_track, synth::lead_length, 30 * 16 + 6, 'x'},
      {"melody wraps to its start", synth::lead_track, synth::lead_length, 512 + 256, 'J'},
      {"bass rests before step 128", synth::bass_track, synth::bass_length, 127, '.'},
      {"bass's first note", synth::bass_track, synth::bass_length, 128, 'j'},
      {"bass row 8", synth::bass_track, synth::bass_length, 131, 'v'},
      {"bass row 14", synth::bass_track, synth::bass_length, 14 * 16 + 3, 't'},
      {"bass silent from row 24", synth::bass_track, synth::bass_length, 384, '.'},
      {"chord voice 0 at the start", synth::chord_tracks[0], synth::chord_length, 0, 'v'},
      {"chord voice 1 at the start", synth::chord_tracks[1], synth::chord_length, 0, 'J'},
      {"chord voice 2 at the start", synth::chord_tracks[2], synth::chord_length, 0, 'M'},
      {"chord voice 0 row 2", synth::chord_tracks[0], synth::chord_length, 32 + 6, 'm'},
      {"chord voice 2 row 7", synth::chord_tracks[2], synth::chord_length, 7 * 16 + 8, 'L'},
      {"chord voices repeat every 128 steps", synth::chord_tracks[0], synth::chord_length, 128 + 6, 'q'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(synth::track_char(c.track, c.length, c.step), c.expected) << c.name;
  }
}

// Upper-case letters run from A = 12 to Z = 37 and lower-case from a = -12, so a lower-case letter
// is 24 below its capital: 'J' is 12 + 9 = 21 and 'v' is -12 + 21 = 9.
TEST(Score, NoteSemitones) {
  struct Case {
    char letter;
    int semitone;
  };
  const Case cases[] = {{'A', 12}, {'Z', 37}, {'J', 21}, {'a', -12}, {'z', 13},
                        {'x', 11}, {'y', 12}, {'v', 9}};
  for (const Case& c : cases) EXPECT_EQ(synth::note_semitone(c.letter), c.semitone) << c.letter;
  // 'x' and 'y' sit in the lower-case run at 11 and 12, so they overlap the capitals: 'y' sounds
  // as 'A', and 'x' a semitone below it.
  EXPECT_EQ(synth::note_semitone('y'), synth::note_semitone('A'));
  EXPECT_EQ(synth::note_semitone('x'), synth::note_semitone('A') - 1);
}

TEST(Score, StepsAndEnvelope) {
  struct StepCase {
    std::int64_t clock;
    std::int64_t step;
  };
  // A step is 4096 samples: 1048576 / 4096 = 256, and the clock 2^31 gives 524288, which checks
  // the division past 32 bits.
  const StepCase steps[] = {{0, 0}, {4095, 0}, {4096, 1}, {524288, 128}, {1048576, 256},
                            {std::int64_t{1} << 31, 524288}};
  for (const StepCase& c : steps) EXPECT_EQ(synth::score_step(c.clock), c.step) << c.clock;

  struct EnvelopeCase {
    std::int64_t clock;
    float value;
  };
  // The envelope falls over a period of 8192 samples as (8192 - clock mod 8192) / 8192: 14336 is
  // 6144 into a period and gives 2048 / 8192 = 0.25. Every value is a multiple of 1/8192 and exact
  // in a float, so EXPECT_EQ holds.
  const EnvelopeCase envelope[] = {{0, 1.0f},         {4096, 0.5f},
                                   {8191, 1.0f / 8192}, {8192, 1.0f},
                                   {8192 + 6144, 0.25f}, {(std::int64_t{1} << 31) + 1, 8191.0f / 8192}};
  for (const EnvelopeCase& c : envelope) EXPECT_EQ(synth::pulse_envelope(c.clock), c.value) << c.clock;
}

TEST(Score, FrequencyRule) {
  // Semitone 0 is 0.12 radians per sample, an octave doubles it.
  EXPECT_EQ(synth::angular_frequency(0), 0.12);
  // Doubling and quartering scale by powers of two, which is exact in binary, so the octave cases
  // can be compared for equality.
  EXPECT_EQ(synth::angular_frequency(12), 0.24);
  EXPECT_EQ(synth::angular_frequency(-24), 0.03);
  // One semitone multiplies the frequency by the twelfth root of two, which is not exact, so this
  // case gets a tolerance of 1e-15.
  EXPECT_NEAR(synth::angular_frequency(1) / synth::angular_frequency(0), 1.0594630943592953, 1e-15);
}

}  // namespace
