// The music in parts: each part is its own line's value, and the five added up as the
// mix adds them give the soundtrack, against the reference, within one 16-bit step.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include "reference.hpp"
#include "synth/synth.hpp"

namespace {

// One part's samples for a run of the music.
struct PartRun {
  std::array<std::vector<float>, 5> parts;  // melody, chord voices 0-2, bass: the mix's order
  std::vector<std::int16_t> samples;

  explicit PartRun(std::size_t count) : samples(count) {
    for (auto& part : parts) part.resize(count);
  }
  synth::PartBuffers buffers(std::size_t offset) {
    return {parts[0].data() + offset,
            {parts[1].data() + offset, parts[2].data() + offset, parts[3].data() + offset},
            parts[4].data() + offset};
  }
};

// A line's value as the parts give it: times the output gain, in floats where 1.0 is
// 16-bit full scale (32768).
constexpr double line_to_part = static_cast<double>(0.6f) * 32767 / 32768;

struct Line {
  const char* part;
  const synth::EchoLine& (*of)(const synth::Synth&);
};

const std::array<Line, 5> lines = {{
    {"melody", [](const synth::Synth& s) -> const synth::EchoLine& { return s.melody_line; }},
    {"chord voice 0", [](const synth::Synth& s) -> const synth::EchoLine& { return s.chord_lines[0]; }},
    {"chord voice 1", [](const synth::Synth& s) -> const synth::EchoLine& { return s.chord_lines[1]; }},
    {"chord voice 2", [](const synth::Synth& s) -> const synth::EchoLine& { return s.chord_lines[2]; }},
    {"bass", [](const synth::Synth& s) -> const synth::EchoLine& { return s.bass_line; }},
}};

// Two steps where all four parts sound, rendered in pieces that do not line up with the
// steps or the synthesizer's blocks: every part is the value its own line stored (the
// bass after its clamp and pulse), and the samples are those render gives.
TEST(Parts, EachIsItsOwnLineAndTheSamplesAreUnchanged) {
  constexpr std::int64_t first = 256 * synth::step_samples;  // the melody's entry
  constexpr std::int32_t count = 2 * synth::step_samples;
  static synth::Synth with_parts, plain;
  with_parts = synth::Synth{};
  with_parts.sample_clock = first - 3 * synth::step_samples;  // some echo to carry
  std::vector<std::int16_t> scratch(3 * synth::step_samples);
  synth::render(with_parts, scratch.data(), 3 * synth::step_samples);
  plain = with_parts;

  PartRun run(count);
  const std::array<std::int32_t, 4> pieces = {1, 999, 4100, count - 5100};
  std::int32_t done = 0;
  for (std::int32_t n : pieces) {
    synth::render_parts(with_parts, run.samples.data() + done, run.buffers(done), n);
    done += n;
  }
  ASSERT_EQ(done, count);
  std::vector<std::int16_t> expected(count);
  synth::render(plain, expected.data(), count);
  EXPECT_EQ(run.samples, expected) << "render_parts changes the samples";
  EXPECT_EQ(with_parts.sample_clock, first + count);

  for (std::size_t k = 0; k < lines.size(); ++k) {
    const synth::EchoLine& line = lines[k].of(with_parts);
    int sounding = 0;
    for (std::int32_t n = 0; n < count; ++n) {
      const std::int64_t clock = first + n;
      const float stored = line[static_cast<std::size_t>(clock % synth::echo_ring_size)];
      const float part = run.parts[k][static_cast<std::size_t>(n)];
      // The line keeps its value rounded to float, the part rounds it after scaling:
      // each is within one float rounding of the exact value (or both are subnormal).
      ASSERT_NEAR(part, stored * line_to_part, 1e-6 * std::fabs(part) + 1e-37)
          << lines[k].part << " at clock " << clock;
      sounding += part != 0.0f;
    }
    EXPECT_GT(sounding, count / 2) << lines[k].part << " should sound through these steps";
  }
}

// The five parts added up as the mix adds them: the melody and chord voices into a float
// rounded after each addition, then the bass, times 32768, truncated and clamped.
std::int16_t mixed(const PartRun& run, std::size_t n) {
  float mix = run.parts[0][n];
  for (std::size_t k = 1; k <= 3; ++k) {
    mix = static_cast<float>(static_cast<double>(mix) + run.parts[k][n]);
  }
  const double level = (static_cast<double>(run.parts[4][n]) + mix) * 32768;
  return static_cast<std::int16_t>(std::clamp(level, -32768.0, 32767.0));
}

// Whole cycles, each against its reference line: cycle 0 from a fresh start, and cycle
// 15, the first with samples clamped at full scale. Float parts cannot carry the mix's
// double terms exactly, so a sum can land one step off where the level is within a
// rounding of a whole number; never more.
TEST(Parts, AddUpToTheSoundtrackWithinOneStep) {
  const reference::Figures figures = reference::load(SWARMSONG_TEST_DATA "/audio.tsv");
  ASSERT_GE(figures.cycles.size(), 16u);
  static synth::Synth state;
  state = synth::Synth{};
  constexpr std::int32_t chunk = synth::step_samples;
  std::vector<std::int16_t> skipped(chunk);
  PartRun run(chunk);

  for (const int index : {0, 15}) {
    const reference::Cycle& cycle = figures.cycles[static_cast<std::size_t>(index)];
    while (state.sample_clock < cycle.first_sample) {
      synth::render(state, skipped.data(), chunk);  // to the cycle, with its echoes
    }
    ASSERT_EQ(state.sample_clock, cycle.first_sample);
    reference::Summariser summary;
    int worst = 0;
    std::int64_t off = 0;
    std::int64_t first_off = -1;
    for (std::int64_t done = 0; done < cycle.sample_count; done += chunk) {
      synth::render_parts(state, run.samples.data(), run.buffers(0), chunk);
      summary.add(run.samples.data(), chunk);
      for (std::size_t n = 0; n < chunk; ++n) {
        const int difference = std::abs(mixed(run, n) - run.samples[n]);
        worst = std::max(worst, difference);
        if (difference != 0 && first_off < 0) {
          first_off = cycle.first_sample + done + static_cast<std::int64_t>(n);
        }
        off += difference != 0;
      }
    }
    const reference::Summary got = summary.finish();
    EXPECT_EQ(got.sha256, cycle.summary.sha256) << "cycle " << index << " rendered in parts";
    EXPECT_EQ(got.at_full_scale, cycle.summary.at_full_scale) << "cycle " << index;
    EXPECT_LE(worst, 1) << "cycle " << index << ": the parts add up to a sample " << worst
                        << " steps off";
    std::cout << "cycle " << index << ": worst difference " << worst << " step(s), in " << off
              << " of " << cycle.sample_count << " samples (first at clock " << first_off
              << ")\n";
    RecordProperty("cycle_" + std::to_string(index) + "_samples_off", static_cast<int>(off));
  }
}

}  // namespace
