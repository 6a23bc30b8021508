// What the music does that a wrong synthesizer would break: which parts sound when,
// echoes through rests, and the audio callback's handling of its buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "synth/synth.hpp"

namespace {

bool all_zero(const synth::EchoLine& line) {
  return std::all_of(line.begin(), line.end(), [](float v) { return v == 0.0f; });
}

// The value a line took at clock t, while t is among the last 16384 samples rendered.
float line_value(const synth::EchoLine& line, std::int64_t t) {
  return line[static_cast<std::size_t>(t % synth::echo_ring_size)];
}

TEST(Music, FirstBufferHoldsOnlyTheChordVoices) {
  static synth::Synth state;
  std::vector<std::int16_t> out(4096);
  synth::render(state, out.data(), 4096);
  EXPECT_EQ(state.sample_clock, 4096);
  EXPECT_TRUE(all_zero(state.melody_line)) << "the melody rests until step 256";
  EXPECT_TRUE(all_zero(state.bass_line)) << "the bass rests until step 128";
  for (const auto& line : state.chord_lines) EXPECT_FALSE(all_zero(line));
  EXPECT_GT(*std::max_element(out.begin(), out.end()), 0);
}

TEST(Music, ARestFeedsSilenceButRingsThroughItsEchoLine) {
  // Chord voice 0 plays "v..v..q.v..": notes at steps 0, 3, 6 and 8, rests between.
  // The line's smoothing tail dies within a few hundred samples; its echo comes back
  // three steps later.
  static synth::Synth state;
  std::vector<std::int16_t> out(4096);
  const auto& voice0 = state.chord_lines[0];
  auto render_until = [&](std::int64_t clock) {
    while (state.sample_clock <= clock) synth::render(state, out.data(), 1);
  };
  render_until(1 * 4096 + 20);
  EXPECT_GT(line_value(voice0, 1 * 4096 + 20), 0.0f) << "the note's tail sounds into the rest";
  render_until(2 * 4096 + 4000);
  EXPECT_EQ(line_value(voice0, 2 * 4096 + 4000), 0.0f) << "a rest with nothing to echo is silent";
  render_until(9 * 4096 + 4000);
  EXPECT_GT(line_value(voice0, 9 * 4096 + 4000), 0.0f) << "step 6's note echoes into step 9's rest";
}

TEST(Music, ThePartsEnterAtTheirSteps) {
  struct Case {
    const char* part;
    std::int64_t entry;  // first sample of the first note
    const synth::EchoLine synth::Synth::*line;
  };
  const Case cases[] = {{"bass", 524288, &synth::Synth::bass_line},
                        {"melody", 1048576, &synth::Synth::melody_line}};
  for (const Case& c : cases) {
    static synth::Synth state;
    state = synth::Synth{};
    state.sample_clock = c.entry - 4096;  // fresh lines, one step before the entry
    std::vector<std::int16_t> out(2 * 4096);
    synth::render(state, out.data(), 4096);
    EXPECT_TRUE(all_zero(state.*c.line)) << c.part << " silent before its entry";
    synth::render(state, out.data(), 4096);
    EXPECT_FALSE(all_zero(state.*c.line)) << c.part << " sounds from its entry";
  }
}

TEST(Music, RenderingInPiecesGivesTheSameSamples) {
  // Buffers need not line up with steps: 1000-sample pieces cross step edges.
  static synth::Synth whole, pieces;
  std::vector<std::int16_t> a(20000), b(20000);
  synth::render(whole, a.data(), 20000);
  for (std::int32_t done = 0; done < 20000; done += 1000) synth::render(pieces, b.data() + done, 1000);
  EXPECT_EQ(a, b);
}

}  // namespace
