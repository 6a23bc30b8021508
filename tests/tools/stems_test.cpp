// swarmsong-capture --stems: the five parts of the music as float WAVs, each exactly
// what the synthesizer gives for its part, adding up to the soundtrack of the same span;
// into pipes as into files; and failures that leave the folder as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "synth/synth.hpp"

namespace {

using namespace capture_test;

const std::array<const char*, 5> stem_names = {"melody.wav", "chord1.wav", "chord2.wav",
                                               "chord3.wav", "bass.wav"};

std::vector<float> read_float_wav(const fs::path& path, SF_INFO& info) {
  info = SF_INFO{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return {};
  }
  std::vector<float> values(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_float(f, values.data(), static_cast<sf_count_t>(values.size()));
  sf_close(f);
  return values;
}

// The parts of first .. first + count - 1 as the synthesizer gives them.
std::array<std::vector<float>, 5> rendered_parts(std::int64_t first, std::int64_t count) {
  static synth::Synth state;
  state = synth::Synth{};
  std::vector<std::int16_t> samples(static_cast<std::size_t>(std::max(first, count)));
  synth::render(state, samples.data(), static_cast<std::int32_t>(first));
  std::array<std::vector<float>, 5> parts;
  for (auto& part : parts) part.resize(static_cast<std::size_t>(count));
  synth::render_parts(state, samples.data(),
                      {parts[0].data(), {parts[1].data(), parts[2].data(), parts[3].data()},
                       parts[4].data()},
                      static_cast<std::int32_t>(count));
  return parts;
}

TEST_F(Capture, StemsAreThePartsAndAddUpToTheSoundtrack) {
  // 47.5 s in, where all four parts sound.
  const Outcome o = run_capture({"--start", "47.5", "--seconds", "3", "--stems",
                                 (dir / "stems").string(), "--wav", (dir / "mix.wav").string()},
                                {}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(names_in(dir / "stems"),
            (std::vector<std::string>{"bass.wav", "chord1.wav", "chord2.wav", "chord3.wav",
                                      "melody.wav"}))
      << "the five stems and nothing left behind";
  constexpr std::int64_t first = 1047375;  // round(47.5 x 22050)
  constexpr std::int64_t count = 3 * 22050;
  const auto expected = rendered_parts(first, count);
  std::array<std::vector<float>, 5> stems;
  for (std::size_t k = 0; k < stems.size(); ++k) {
    SF_INFO info;
    stems[k] = read_float_wav(dir / "stems" / stem_names[k], info);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT) << stem_names[k];
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.channels, 1);
    EXPECT_TRUE(stems[k] == expected[k]) << stem_names[k] << " is not its part";
    // A float WAV's fact chunk counts samples (readers that trust it cut the sound to a
    // quarter, or read past the end, when it holds bytes).
    const std::string header = read_text(dir / "stems" / stem_names[k]).substr(0, 58);
    ASSERT_EQ(header.substr(38, 4), "fact") << stem_names[k];
    std::uint32_t samples = 0;
    std::memcpy(&samples, header.data() + 46, 4);
    EXPECT_EQ(samples, static_cast<std::uint32_t>(count)) << stem_names[k];
  }
  SF_INFO info;
  const std::vector<std::int16_t> mix = read_wav(dir / "mix.wav", info);
  ASSERT_EQ(mix.size(), static_cast<std::size_t>(count));
  // Added as the mix adds them; float parts can land a sum one step off, rarely.
  int worst = 0;
  int off = 0;
  for (std::size_t n = 0; n < mix.size(); ++n) {
    float sum = stems[0][n];
    for (std::size_t k = 1; k <= 3; ++k) sum = static_cast<float>(static_cast<double>(sum) + stems[k][n]);
    const double level = (static_cast<double>(stems[4][n]) + sum) * 32768;
    const auto sample = static_cast<int>(std::clamp(level, -32768.0, 32767.0));
    worst = std::max(worst, std::abs(sample - mix[n]));
    off += sample != mix[n];
  }
  EXPECT_LE(worst, 1);
  EXPECT_LT(off, count / 100);
}

// A pipe in place of a stem is written straight through, each with a reader of its own.
TEST_F(Capture, StemsGoIntoPipes) {
  fs::create_directories(dir / "stems");
  const std::array<const char*, 2> piped = {"melody.wav", "chord2.wav"};
  std::array<std::string, 2> read;
  std::vector<std::thread> readers;
  for (std::size_t k = 0; k < piped.size(); ++k) {
    ASSERT_EQ(mkfifo((dir / "stems" / piped[k]).c_str(), 0600), 0);
    readers.emplace_back([&, k] {
      std::ifstream in(dir / "stems" / piped[k], std::ios::binary);
      read[k].assign(std::istreambuf_iterator<char>(in), {});
    });
  }
  const Outcome o = run_capture({"--seconds", "1", "--stems", (dir / "stems").string()}, {}, dir);
  for (auto& reader : readers) reader.join();
  ASSERT_EQ(o.status, 0) << o.err;
  const auto expected = rendered_parts(0, 22050);
  for (std::size_t k = 0; k < piped.size(); ++k) {
    ASSERT_EQ(read[k].size(), 58u + 4 * 22050) << piped[k];
    EXPECT_EQ(std::memcmp(read[k].data() + 58, expected[k == 0 ? 0 : 2].data(), 4 * 22050), 0)
        << piped[k] << " is not its part";
    EXPECT_TRUE(fs::is_fifo(dir / "stems" / piped[k])) << "the pipe is still a pipe";
  }
}

struct StemsFailure {
  const char* name;
  std::vector<std::string> options;  // "@" stands for the test's folder
  int status;
  const char* message;
};

class StemsFailing : public Capture, public testing::WithParamInterface<StemsFailure> {};

// What was in the folder before stays as it was; no stem and no pending file is left.
TEST_P(StemsFailing, LeavesTheFolderAsItWas) {
  fs::create_directories(dir / "stems" / "bass.wav");  // a folder where a stem must go
  { std::ofstream(dir / "stems" / "melody.wav") << "someone's melody"; }
  std::vector<std::string> options;
  for (std::string option : GetParam().options) {
    if (option[0] == '@') option = dir.string() + option.substr(1);
    options.push_back(option);
  }
  const Outcome o = run_capture(options, {}, dir);
  EXPECT_EQ(o.status, GetParam().status) << o.err;
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
  EXPECT_EQ(names_in(dir / "stems"), (std::vector<std::string>{"bass.wav", "melody.wav"}));
  EXPECT_EQ(read_text(dir / "stems" / "melody.wav"), "someone's melody");
}

const StemsFailure stems_failures[] = {
    {"a_folder_in_the_way", {"--seconds", "1", "--stems", "@/stems"}, 1, "bass.wav"},
    {"the_wav_is_a_stem",
     {"--seconds", "1", "--stems", "@/stems", "--wav", "@/stems/chord1.wav"}, 2, "same file"},
    {"too_long_for_a_wav", {"--seconds", "50000", "--stems", "@/stems"}, 2, "at most 48695 seconds"},
};

INSTANTIATE_TEST_SUITE_P(Capture, StemsFailing, testing::ValuesIn(stems_failures),
                         [](const testing::TestParamInfo<StemsFailure>& failure) {
                           return std::string(failure.param.name);
                         });

}  // namespace
