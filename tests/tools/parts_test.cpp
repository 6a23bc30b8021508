// The capture's parts that a run hides: the span a command line asks for, and the WAV
// header, checked against figures worked out by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files.hpp"
#include "options.hpp"
#include "synth/synth.hpp"

namespace {

struct Span {
  const char* start;
  const char* fps;
  std::int64_t first_frame;
  std::int64_t frame_count;
  std::int64_t first_sample;
};

class DefaultSpan : public ::testing::TestWithParam<Span> {};

// The default length is one score cycle, 2097152 samples (95.10894... s): the frames are
// round(S x F) to round((S + 95.10894...) x F) - 1, the last one included.
TEST_P(DefaultSpan, HoldsTheFramesUpToTheCyclesEnd) {
  const Span s = GetParam();
  const std::vector<const char*> argv = {"swarmsong-capture", "--frames", "f", "--start", s.start,
                                         "--fps", s.fps};
  const capture::ParseResult parsed =
      capture::parse_command_line(static_cast<int>(argv.size()), argv.data());
  ASSERT_EQ(parsed.status, capture::Parsed::run) << parsed.text;
  EXPECT_EQ(parsed.options.first_frame, s.first_frame);
  EXPECT_EQ(parsed.options.frame_count, s.frame_count);
  EXPECT_EQ(parsed.options.first_sample, s.first_sample);
  EXPECT_EQ(parsed.options.sample_count, synth::cycle_samples);
}

INSTANTIATE_TEST_SUITE_P(
    Spans, DefaultSpan,
    ::testing::Values(Span{"0.4", "1", 0, 96, 8820},       // ends at 95.509 s: frame 95 is in
                      Span{"0", "60", 0, 5707, 0},         // 5706.54 rounds up
                      Span{"0.4", "60", 24, 5707, 8820},   // 24 .. 5730.54
                      Span{"10.05", "30", 302, 2853, 221603},  // 301.5 and 3154.77 round up
                      Span{"1", "7", 7, 666, 22050}),      // 7 .. 672.76
    [](const auto& param_info) {
      std::string name = std::string("start_") + param_info.param.start + "_fps_" + param_info.param.fps;
      for (char& c : name) c = c == '.' ? '_' : c;
      return name;
    });

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}

// A WAV's RIFF size counts the bytes after its own field: 4 ("WAVE") + 24 (the format
// chunk) + 8 + the data, 36 + 2 n for n samples; strict readers hold it to that.
TEST(Wav, HeaderSizesMatchTheSamplesWritten) {
  constexpr std::int64_t samples = 1001;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const auto start = capture::sound_at(0);
  ASSERT_EQ(capture::write_wav(fileno(file), *start, samples), 0);
  std::vector<std::uint8_t> bytes(44 + 2 * samples + 16);
  ASSERT_EQ(pread(fileno(file), bytes.data(), bytes.size(), 0), 44 + 2 * samples);
  std::fclose(file);
  bytes.resize(44 + 2 * samples);
  EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
  EXPECT_EQ(le32(bytes, 4), 36u + 2 * samples);
  EXPECT_EQ(le32(bytes, 4) + 8, bytes.size()) << "the RIFF size and the file disagree";
  EXPECT_EQ(std::memcmp(&bytes[8], "WAVEfmt ", 8), 0);
  EXPECT_EQ(le32(bytes, 16), 16u);
  EXPECT_EQ(le32(bytes, 24), 22050u);
  EXPECT_EQ(le32(bytes, 28), 44100u);
  EXPECT_EQ(std::memcmp(&bytes[36], "data", 4), 0);
  EXPECT_EQ(le32(bytes, 40), 2u * samples);
}

}  // namespace
