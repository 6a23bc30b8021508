// The capture's parts that a run hides: the span a command line asks for, the upload
// encoding's bit rate and the WAV header, checked against figures worked out by hand.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/command_line.hpp"
#include "common/drawing.hpp"
#include "common/failure.hpp"
#include "common/logged.hpp"
#include "common/sound.hpp"
#include "encoder.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "plan.hpp"
#include "support/scratch.hpp"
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
  ASSERT_EQ(parsed.status, common::Parsed::run) << parsed.text;
  EXPECT_EQ(parsed.options.span.first_frame, s.first_frame);
  EXPECT_EQ(parsed.options.span.frames, s.frame_count);
  EXPECT_EQ(parsed.options.span.first_sample, s.first_sample);
  EXPECT_EQ(parsed.options.span.samples, synth::cycle_samples);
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

// The segment grid against every cut of many spans: the segments tile the span with no
// frame or sample doubled or missing, each holds frames, each whole second exactly --fps
// of them, and every clip is a run of whole segments, so that clips made anywhere join.
TEST(SegmentGrid, TilesTheSpanAndEveryClipOfEveryCut) {
  const char* const starts[] = {"0", "0.3", "0.525", "10.05", "3599.999999999"};
  const char* const lengths[] = {"0.05", "0.5", "1", "1.5", "1.999999999", "2", "4.3", "10.5",
                                 "60", ""};  // "": the whole score cycle
  const char* const rates[] = {"1", "7", "20", "24", "30", "60", "240"};
  std::vector<std::vector<const char*>> cuts = {{}};
  for (const char* n : {"1", "2", "3", "4", "7"}) cuts.push_back({"--clips", n});
  for (const char* l : {"1", "2", "3", "6", "10"}) cuts.push_back({"--clip-seconds", l});
  int spans = 0;
  int clips_checked = 0;
  for (const char* start : starts) {
    for (const char* length : lengths) {
      for (const char* fps : rates) {
        std::vector<const char*> argv = {"swarmsong-capture", "--plan", "--start", start, "--fps", fps};
        if (*length != '\0') argv.insert(argv.end(), {"--seconds", length});
        const std::string span = std::string("--start ") + start + " --seconds " + length + " --fps " + fps;
        const capture::ParseResult parsed =
            capture::parse_command_line(static_cast<int>(argv.size()), argv.data());
        if (parsed.status != common::Parsed::run) continue;  // under a frame: refused
        const capture::Options& o = parsed.options;
        const std::vector<common::Span> grid = capture::segment_grid(o.span, o.picture.fps);
        ++spans;
        std::int64_t frame = o.span.first_frame;
        std::int64_t sample = o.span.first_sample;
        for (std::size_t k = 0; k < grid.size(); ++k) {
          const common::Span& s = grid[k];
          ASSERT_EQ(s.first_frame, frame) << span << ", segment " << k;
          ASSERT_EQ(s.first_sample, sample) << span << ", segment " << k;
          EXPECT_GT(s.frames, 0) << span << ", segment " << k;
          if (k + 1 < grid.size()) {
            EXPECT_EQ(s.end_ns - s.start_ns, common::nanoseconds_per_second) << span;
            EXPECT_EQ(s.frames, std::stoll(fps)) << span << ", segment " << k;
          }
          frame += s.frames;
          sample += s.samples;
        }
        EXPECT_EQ(frame, o.span.first_frame + o.span.frames) << span;
        EXPECT_EQ(sample, o.span.first_sample + o.span.samples) << span;

        for (const std::vector<const char*>& cut : cuts) {
          std::vector<const char*> with_cut = argv;
          with_cut.insert(with_cut.end(), cut.begin(), cut.end());
          const capture::ParseResult cut_parsed =
              capture::parse_command_line(static_cast<int>(with_cut.size()), with_cut.data());
          ASSERT_EQ(cut_parsed.status, common::Parsed::run) << cut_parsed.text;
          std::vector<common::Span> clips;
          try {
            const capture::Options& c = cut_parsed.options;
            clips = capture::clip_cut(c.span, c.picture.fps, c.cut);
          } catch (const common::Failure&) {
            continue;  // more clips than whole seconds
          }
          std::int64_t next = o.span.first_frame;
          for (const common::Span& clip : clips) {
            const std::vector<common::Span> run = capture::segments_of(grid, clip);
            ASSERT_FALSE(run.empty()) << span;
            EXPECT_EQ(run.front().first_frame, clip.first_frame) << span << ": a clip starts inside a segment";
            EXPECT_EQ(run.back().first_frame + run.back().frames, clip.first_frame + clip.frames)
                << span << ": a clip ends inside a segment";
            EXPECT_EQ(run.front().first_sample, clip.first_sample) << span;
            EXPECT_EQ(run.back().first_sample + run.back().samples, clip.first_sample + clip.samples)
                << span;
            EXPECT_EQ(clip.first_frame, next) << span;
            next = clip.first_frame + clip.frames;
            ++clips_checked;
          }
          EXPECT_EQ(next, o.span.first_frame + o.span.frames) << span;
        }
      }
    }
  }
  EXPECT_GT(spans, 300) << "the table should reach most of its spans";
  EXPECT_GT(clips_checked, 10000);
}

// A whole score cycle ends between two nanoseconds, and the span is cut at whole ones:
// one of the two must end the same frames and samples. They can differ only where the
// end falls within a nanosecond of a half sample, so every start of a second that puts it
// there is tried (the second's whole part changes no rounding), at every frame rate.
TEST(WholeCycle, EndsOnAWholeNanosecondFromEveryStart) {
  // A nanosecond is 441 / 20000000 of a sample: starts 20000000 ns apart share their
  // fraction of a sample, and the start fraction x inverse (modulo 20000000) puts the
  // cycle's end fraction / 20000000 of the way through a sample.
  constexpr std::int64_t sample_period = 20'000'000;
  constexpr std::int64_t inverse = 9'569'161;
  ASSERT_EQ(inverse * 441 % sample_period, 1);
  int tried = 0;
  for (std::int64_t fraction = sample_period / 2 - 100; fraction < sample_period / 2 + 400; ++fraction) {
    const std::int64_t first = fraction * inverse % sample_period;
    for (std::int64_t start = first; start < common::nanoseconds_per_second; start += sample_period) {
      for (int fps = 1; fps <= 240; ++fps) {
        const std::optional<common::Span> cycle = common::whole_cycle(start, fps);
        ASSERT_TRUE(cycle) << start << " ns at " << fps << " fps";
        const common::Span& span = *cycle;
        ASSERT_EQ(span.samples, synth::cycle_samples) << start << " ns at " << fps << " fps";
        ASSERT_EQ(common::span_between(span.start_ns, span.end_ns, fps).frames, span.frames);
        ++tried;
      }
    }
  }
  EXPECT_EQ(tried, 500 * 50 * 240);
}

// A span's frames and samples are those its two ends round to, each rounded on its own:
// spans that meet share no frame or sample and miss none. Rounding the length instead
// would put a sample too many or too few in one of two clips that meet.
struct SpanCase {
  std::int64_t start_ns;
  std::int64_t end_ns;
  int fps;
  std::int64_t first_frame, frames, first_sample, samples;
};

TEST(SpanBetween, CountsWhatItsEndsRoundTo) {
  const SpanCase cases[] = {
      {0, 1'000'000'000, 30, 0, 30, 0, 22050},
      // 0.441 of a sample to 22050.529: the ends round to 0 and 22051, the length to 22050.
      {20'000, 1'000'024'000, 30, 0, 30, 0, 22051},
      // Half a frame at each end (10.5 and 96.5), rounded up.
      {525'000'000, 4'825'000'000, 20, 11, 86, 11576, 94815},
      // 22049.5 samples from 0.5 on: the end rounds up, the start too.
      {22'676, 1'000'000'000, 1, 0, 1, 1, 22049},
  };
  for (const SpanCase& c : cases) {
    const common::Span span = common::span_between(c.start_ns, c.end_ns, c.fps);
    EXPECT_EQ(span.first_frame, c.first_frame) << c.start_ns << " to " << c.end_ns;
    EXPECT_EQ(span.frames, c.frames) << c.start_ns << " to " << c.end_ns;
    EXPECT_EQ(span.first_sample, c.first_sample) << c.start_ns << " to " << c.end_ns;
    EXPECT_EQ(span.samples, c.samples) << c.start_ns << " to " << c.end_ns;
  }
}

// A frame's first sample (the stream's, from a frame number) is the one a span starting
// at that frame's time holds first: n / fps seconds at the sound's rate, halves rounded
// up. Rounding down would start a stream's sound at 60 fps a sample early on every odd
// frame, and every 24 fps stream's second frame too.
TEST(FirstSampleOfFrame, IsTheSpansFirstSample) {
  struct Case {
    std::int64_t frame;
    int fps;
    std::int64_t sample;
  };
  const Case cases[] = {
      {1, 30, 735},   // exactly
      {1, 60, 368},   // 367.5, up
      {3, 60, 1103},  // 1102.5, up
      {1, 24, 919},   // 918.75
      {3, 24, 2756},  // 2756.25
      {std::int64_t{30} * 86400 * 30, 30, std::int64_t{22050} * 86400 * 30},  // a month on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::first_sample_of_frame(c.frame, c.fps), c.sample) << c.frame << " at " << c.fps;
  }
  // Where the frame's time is a whole nanosecond, the span starting there agrees.
  for (const int fps : {1, 8, 20, 24, 25, 40, 50}) {
    for (std::int64_t frame = 0; frame < 5 * fps; ++frame) {
      if (frame * common::nanoseconds_per_second % fps != 0) continue;
      const std::int64_t start_ns = frame * common::nanoseconds_per_second / fps;
      EXPECT_EQ(common::first_sample_of_frame(frame, fps),
                common::span_between(start_ns, start_ns + 1, fps).first_sample)
          << frame << " at " << fps;
    }
  }
}

// Where the cycle's exact end lies just past half a frame and the whole nanosecond below
// it just before, the cycle ends on the frame its exact end rounds to: the nanosecond
// above. Found by a search over every start at 3 and 7 fps.
TEST(WholeCycle, EndsOnTheFrameItsExactEndRoundsTo) {
  struct Case {
    std::int64_t start_ns;
    int fps;
    std::int64_t end_frame;
  };
  for (const Case& c : {Case{724'399'093, 3, 288}, Case{1'724'399'093, 3, 291}, Case{105'351'474, 7, 667},
                        Case{248'208'617, 7, 668}}) {
    const std::optional<common::Span> cycle = common::whole_cycle(c.start_ns, c.fps);
    ASSERT_TRUE(cycle) << c.start_ns;
    EXPECT_EQ(cycle->first_frame + cycle->frames, c.end_frame) << c.start_ns << " ns at " << c.fps << " fps";
    EXPECT_EQ(cycle->samples, synth::cycle_samples) << c.start_ns;
  }
}

// The plan's form is written once, in the code: the help and the manual page quote it.
TEST(PlanFormat, IsQuotedByTheHelpAndTheManualPage) {
  const std::vector<const char*> argv = {"swarmsong-capture", "--help"};
  const capture::ParseResult help = capture::parse_command_line(static_cast<int>(argv.size()), argv.data());
  std::ifstream page(SWARMSONG_CAPTURE_MANUAL);
  ASSERT_TRUE(page) << SWARMSONG_CAPTURE_MANUAL;
  const std::string manual{std::istreambuf_iterator<char>(page), std::istreambuf_iterator<char>()};
  const std::string format = capture::plan_format();
  ASSERT_EQ(std::count(format.begin(), format.end(), '\n'), 2) << format;
  for (std::size_t from = 0, end; (end = format.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = format.substr(from, end - from);
    EXPECT_NE(help.text.find("  " + line + "\n"), std::string::npos) << line << " in\n" << help.text;
    EXPECT_NE(manual.find("\n" + line + "\n"), std::string::npos) << line;
  }
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}

// A WAV's RIFF size counts the bytes after its own field: 4 ("WAVE") + 24 (the format
// chunk) + 8 + the data, 36 + 2 n for n samples; strict readers hold it to that.
TEST(Wav, HeaderSizesMatchTheSamplesWritten) {
  constexpr std::int64_t samples = 1001;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const auto start = common::sound_at(0);
  ASSERT_NO_THROW(common::write_wav(fileno(file), "a temporary file", *start, samples));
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

// The one header writer makes both kinds of WAV the tool writes: the soundtrack's 16-bit
// integers and the stems' 32-bit floats, whose format chunk is two bytes longer and which
// a fact chunk follows with the sample count. Figures worked out by hand for 1001 samples.
struct WavHeaderCase {
  const char* name;
  common::WavSamples kind;
  std::size_t header_bytes;
  std::uint32_t format_chunk_bytes;
  std::uint32_t format;  // 1 integer PCM, 3 IEEE float
  std::uint32_t bytes_per_sample;
};

class WavHeader : public ::testing::TestWithParam<WavHeaderCase> {};

TEST_P(WavHeader, SaysWhatFollowsIt) {
  const WavHeaderCase c = GetParam();
  constexpr std::uint32_t samples = 1001;
  const std::vector<std::uint8_t> h = common::wav_header(c.kind, samples);
  ASSERT_EQ(h.size(), c.header_bytes);
  const std::uint32_t data = samples * c.bytes_per_sample;
  const auto le16 = [&](std::size_t at) { return static_cast<std::uint32_t>(h[at] | h[at + 1] << 8); };
  EXPECT_EQ(std::memcmp(h.data(), "RIFF", 4), 0);
  EXPECT_EQ(le32(h, 4), c.header_bytes - 8 + data) << "the RIFF size counts the bytes after it";
  EXPECT_EQ(std::memcmp(&h[8], "WAVEfmt ", 8), 0);
  EXPECT_EQ(le32(h, 16), c.format_chunk_bytes);
  EXPECT_EQ(le16(20), c.format);
  EXPECT_EQ(le16(22), 1u) << "mono";
  EXPECT_EQ(le32(h, 24), 22050u);
  EXPECT_EQ(le32(h, 28), 22050u * c.bytes_per_sample);
  EXPECT_EQ(le16(32), c.bytes_per_sample);
  EXPECT_EQ(le16(34), 8 * c.bytes_per_sample);
  const std::size_t data_chunk = c.header_bytes - 8;
  if (c.kind == common::WavSamples::float32) {
    EXPECT_EQ(le16(36), 0u) << "no extension";
    EXPECT_EQ(std::memcmp(&h[38], "fact", 4), 0);
    EXPECT_EQ(le32(h, 42), 4u);
    EXPECT_EQ(le32(h, 46), samples);
  }
  EXPECT_EQ(std::memcmp(&h[data_chunk], "data", 4), 0);
  EXPECT_EQ(le32(h, data_chunk + 4), data);
  // The longest WAV is the most samples whose sizes still fit in 32 bits.
  const std::int64_t longest = common::longest_wav(c.kind);
  EXPECT_LE(static_cast<std::int64_t>(c.header_bytes) + longest * c.bytes_per_sample, 0xFFFFFFFF);
  EXPECT_GT(static_cast<std::int64_t>(c.header_bytes) + (longest + 1) * c.bytes_per_sample, 0xFFFFFFFF);
  // And the rule the command line applies says so from one sample past it, in whole seconds.
  EXPECT_EQ(common::wav_too_long(c.kind, longest), "");
  EXPECT_EQ(common::wav_too_long(c.kind, longest + 1),
            "at most " + std::to_string(longest / 22050) + " seconds (a WAV's sizes are 32-bit)");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WavHeader,
    ::testing::Values(WavHeaderCase{"soundtrack", common::WavSamples::int16, 44, 16, 1, 2},
                      WavHeaderCase{"stems", common::WavSamples::float32, 58, 18, 3, 4}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A pending file, either way it is named, shows no final name until commit and leaves
// nothing when dropped; unnamed, it shows no name at all before it is ready.
struct NamingCase {
  const char* name;
  capture::PendingFile::Naming naming;
  std::size_t names_while_pending;  // in the folder, besides nothing else
};

class PendingFileNaming : public ::testing::TestWithParam<NamingCase> {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
      const std::string name = entry.path().filename().string();
      // The capture's lock on the folder, held while it runs, is no file of its own.
      if (name.size() > 5 && name.substr(name.size() - 5) == ".lock") continue;
      found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  support::ScratchDir scratch;
};

TEST_P(PendingFileNaming, NamedOnlyAtCommitAndGoneWhenDropped) {
  const NamingCase c = GetParam();
  {
    capture::PendingFile dropped(scratch.file("dropped.wav"), "", c.naming);
    ASSERT_EQ(write(dropped.fd(), "abc", 3), 3);
    EXPECT_EQ(names().size(), c.names_while_pending);
  }
  EXPECT_TRUE(names().empty()) << names()[0];

  capture::PendingFile file(scratch.file("kept.wav"), "", c.naming);
  ASSERT_EQ(write(file.fd(), "abc", 3), 3);
  // What another program is handed: a name this process opens the pending file by.
  const int reopened = open(file.writer_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reopened, 0) << file.writer_path();
  char read_back[4] = {};
  EXPECT_EQ(read(reopened, read_back, 3), 3);
  close(reopened);
  EXPECT_STREQ(read_back, "abc");
  file.ready();
  const std::vector<std::string> ready = names();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].rfind(".swarmsong-", 0), 0u) << "a hidden name until commit";
  EXPECT_EQ(ready[0].substr(ready[0].size() - 4), ".wav");
  file.commit();
  EXPECT_EQ(names(), std::vector<std::string>{"kept.wav"});
  std::ifstream in(scratch.file("kept.wav"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
}

// The scratch folder is under /tmp; where its filesystem has no unnamed files the first
// case is the second, and says nothing more.
INSTANTIATE_TEST_SUITE_P(
    Namings, PendingFileNaming,
    ::testing::Values(NamingCase{"unnamed", capture::PendingFile::Naming::unnamed_where_possible, 0},
                      NamingCase{"hidden_name", capture::PendingFile::Naming::hidden_name, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The picture in a frame: exactly 4:3 with even sides, as large as fits, and centred with
// its corner on even pixels (GL's, from the bottom left), whatever the frame's shape.
struct Placement {
  int width;
  int height;
  offscreen::Rectangle picture;
};

class PictureInFrame : public ::testing::TestWithParam<Placement> {};

TEST_P(PictureInFrame, IsTheLargestEvenFourByThreeCentredOnEvenPixels) {
  const Placement c = GetParam();
  const offscreen::Rectangle got = common::picture_in_frame(c.width, c.height);
  EXPECT_EQ(std::vector<int>({got.x, got.y, got.width, got.height}),
            std::vector<int>({c.picture.x, c.picture.y, c.picture.width, c.picture.height}))
      << c.width << "x" << c.height;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PictureInFrame,
    ::testing::Values(Placement{640, 480, {0, 0, 640, 480}},
                      Placement{1280, 960, {0, 0, 1280, 960}},
                      Placement{800, 600, {0, 0, 800, 600}},
                      Placement{8, 6, {0, 0, 8, 6}},
                      Placement{1920, 1080, {240, 0, 1440, 1080}},
                      Placement{3840, 2160, {480, 0, 2880, 2160}},
                      Placement{1080, 1920, {0, 554, 1080, 810}},
                      // Margins of 342 and 2: their halves rounded down to even.
                      Placement{1366, 768, {170, 0, 1024, 768}},
                      Placement{1282, 960, {0, 0, 1280, 960}},
                      // 964 x 723 is 4:3 and fits, but a side is odd.
                      Placement{1280, 724, {160, 2, 960, 720}},
                      Placement{1030, 768, {2, 0, 1024, 768}},
                      Placement{726, 544, {2, 2, 720, 540}},
                      Placement{720, 544, {0, 2, 720, 540}},
                      Placement{16384, 16, {8184, 2, 16, 12}}));

// Every option at its limits is taken, and one step beyond is refused: a table, so that a
// limit moved by one either way (16 for --scale x --supersample, say) shows.
struct LimitCase {
  std::vector<const char*> options;
  bool taken;
};

class OptionLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OptionLimits, AreExactlyWhereTheHelpSays) {
  std::vector<const char*> argv = {"swarmsong-capture"};
  argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
  const capture::ParseResult parsed =
      capture::parse_command_line(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(parsed.status, GetParam().taken ? common::Parsed::run : common::Parsed::bad)
      << parsed.text;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, OptionLimits,
    ::testing::Values(
        LimitCase{{"--frames", "f", "--scale", "8", "--supersample", "2"}, true},
        LimitCase{{"--frames", "f", "--scale", "4", "--supersample", "4"}, true},
        LimitCase{{"--frames", "f", "--scale", "16", "--supersample", "1"}, false},
        LimitCase{{"--frames", "f", "--scale", "8", "--supersample", "3"}, false},
        LimitCase{{"--frames", "f", "--scale", "1", "--supersample", "1"}, true},
        LimitCase{{"--frames", "f", "--supersample", "4"}, true},
        LimitCase{{"--frames", "f", "--supersample", "5"}, false},
        LimitCase{{"--frames", "f", "--scale", "0"}, false},
        LimitCase{{"--frames", "f", "--size", "8x6"}, true},
        LimitCase{{"--frames", "f", "--size", "6x6"}, false},
        LimitCase{{"--frames", "f", "--size", "8x4"}, false},
        LimitCase{{"--frames", "f", "--size", "1922x1080"}, true},
        LimitCase{{"--frames", "f", "--size", "1921x1080"}, false},
        LimitCase{{"--frames", "f", "--size", "1920x1081"}, false},
        LimitCase{{"--frames", "f", "--size", "16384x16"}, true},
        LimitCase{{"--frames", "f", "--size", "16386x16"}, false},
        LimitCase{{"--frames", "f", "--size", "8192x4352"}, true},
        LimitCase{{"--frames", "f", "--size", "8192x4354"}, false},
        LimitCase{{"--frames", "f", "--size", "4352x8192"}, true},
        LimitCase{{"--frames", "f", "--size", "1920x1080", "--scale", "1"}, false},
        LimitCase{{"--frames", "f", "--size", "5120x3840", "--supersample", "2"}, true},
        LimitCase{{"--frames", "f", "--size", "5128x3846", "--supersample", "2"}, false},
        LimitCase{{"--frames", "f", "--size", "7680x4320", "--supersample", "1"}, true},
        LimitCase{{"--frames", "f", "--size", "7680x4320", "--supersample", "2"}, false},
        LimitCase{{"--frames", "f", "--fps", "240"}, true},
        LimitCase{{"--frames", "f", "--fps", "241"}, false},
        LimitCase{{"--frames", "f", "--fps", "1"}, true},
        LimitCase{{"--frames", "f", "--fps", "0"}, false},
        LimitCase{{"--frames", "f", "--jobs", "16"}, true},
        LimitCase{{"--frames", "f", "--jobs", "17"}, false},
        LimitCase{{"--frames", "f", "--jobs", "1"}, true},
        LimitCase{{"--wav", "w", "--start", "86400", "--seconds", "86400"}, true},
        LimitCase{{"--wav", "w", "--start", "86400.000000001"}, false},
        LimitCase{{"--wav", "w", "--seconds", "86400.000000001"}, false},
        LimitCase{{"--wav", "w", "--seconds", "0"}, false},
        LimitCase{{"--stems", "s", "--seconds", "48695"}, true},
        LimitCase{{"--stems", "s", "--seconds", "48696"}, false},
        LimitCase{{"--plan", "--seconds", "86400", "--clips", "86400"}, true},
        LimitCase{{"--plan", "--clips", "86401"}, false},
        LimitCase{{"--plan", "--clip-seconds", "86400"}, true},
        LimitCase{{"--plan", "--clip-seconds", "1"}, true},
        LimitCase{{"--plan", "--clip-seconds", "0"}, false},
        LimitCase{{"-o", "v.mp4", "--crf", "1"}, true},
        LimitCase{{"-o", "v.mp4", "--crf", "51"}, true},
        LimitCase{{"-o", "v.mp4", "--crf", "0"}, false},
        LimitCase{{"-o", "v.MOV", "--quality", "upload"}, true},
        LimitCase{{"--plan", "-o", "v.m4v", "--quality", "upload"}, true},
        LimitCase{{"--plan", "--quality", "upload"}, false},
        LimitCase{{"-o", "v.mp4", "--quality", "standard", "--crf", "18"}, true}));

// Numbers are decimals: leading zeros are allowed and change nothing (never octal), and
// what a number must not be is refused whatever zeros lead it. value reads back what the
// command line made of the number.
struct LeadingZeros {
  std::vector<const char*> options;
  std::int64_t expected;  // -1: refused
  std::int64_t (*value)(const capture::Options&);
};

void PrintTo(const LeadingZeros& c, std::ostream* out) {
  for (const char* option : c.options) *out << option << " ";
}

class DecimalNumbers : public ::testing::TestWithParam<LeadingZeros> {};

TEST_P(DecimalNumbers, TakeLeadingZerosAsDecimals) {
  std::vector<const char*> argv = {"swarmsong-capture"};
  argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
  const capture::ParseResult parsed =
      capture::parse_command_line(static_cast<int>(argv.size()), argv.data());
  if (GetParam().expected < 0) {
    EXPECT_EQ(parsed.status, common::Parsed::bad);
    return;
  }
  ASSERT_EQ(parsed.status, common::Parsed::run) << parsed.text;
  EXPECT_EQ(GetParam().value(parsed.options), GetParam().expected);
}

using O = capture::Options;
INSTANTIATE_TEST_SUITE_P(
    Options, DecimalNumbers,
    ::testing::Values(
        LeadingZeros{{"-o", "v.mp4", "--crf", "023"}, 23, [](const O& o) -> std::int64_t { return o.encoding.crf; }},
        LeadingZeros{{"--frames", "f", "--fps", "010"}, 10, [](const O& o) -> std::int64_t { return o.picture.fps; }},
        LeadingZeros{{"--frames", "f", "--fps", "09"}, 9, [](const O& o) -> std::int64_t { return o.picture.fps; }},
        LeadingZeros{{"--frames", "f", "--fps", "0240"}, 240, [](const O& o) -> std::int64_t { return o.picture.fps; }},
        LeadingZeros{{"--frames", "f", "--fps", "0241"}, -1, nullptr},
        LeadingZeros{{"--frames", "f", "--fps", "00"}, -1, nullptr},
        LeadingZeros{{"--frames", "f", "--scale", "02"}, 1280, [](const O& o) -> std::int64_t { return o.picture.width; }},
        LeadingZeros{{"--frames", "f", "--supersample", "04"}, 4, [](const O& o) -> std::int64_t { return o.picture.supersample; }},
        LeadingZeros{{"--frames", "f", "--jobs", "010"}, 10, [](const O& o) -> std::int64_t { return o.contexts; }},
        LeadingZeros{{"--frames", "f", "--size", "0640x0480"}, 640, [](const O& o) -> std::int64_t { return o.picture.width; }},
        LeadingZeros{{"-o", "v.mp4", "--audio-rate", "044100"}, 44100,
                     [](const O& o) -> std::int64_t { return o.encoding.audio_rate; }},
        LeadingZeros{{"-o", "v.mp4", "--audio-rate", "0"}, -1, nullptr},
        LeadingZeros{{"--plan", "--clip-seconds", "010"}, 10, [](const O& o) -> std::int64_t { return o.cut.clip_seconds; }},
        LeadingZeros{{"--plan", "--clips", "08"}, 8, [](const O& o) -> std::int64_t { return o.cut.clips; }},
        LeadingZeros{{"-o", "v.mp4", "--clip", "09", "--clip-file", "c"}, 9,
                     [](const O& o) -> std::int64_t { return o.clip_number; }},
        LeadingZeros{{"-o", "v.mp4", "--check-clip", "010", "--clip-file", "c"}, 10,
                     [](const O& o) -> std::int64_t { return o.clip_number; }},
        LeadingZeros{{"--wav", "w", "--start", "010", "--seconds", "1"}, 220500,
                     [](const O& o) -> std::int64_t { return o.span.first_sample; }},
        LeadingZeros{{"--wav", "w", "--seconds", "010.50"}, 231525,
                     [](const O& o) -> std::int64_t { return o.span.samples; }},
        LeadingZeros{{"--frames", "f", "--fps", "+10"}, -1, nullptr},
        LeadingZeros{{"--frames", "f", "--fps", "0x0a"}, -1, nullptr},
        LeadingZeros{{"--frames", "f", "--fps", "0b10"}, -1, nullptr},
        LeadingZeros{{"--frames", "f", "--fps", "1_0"}, -1, nullptr}));

// ffmpeg's lines as the user is told them: its tags gone, the user's names, nothing a
// terminal takes for a command, and two messages glued together parted.
TEST(PlainComplaint, IsOneCleanLineInTheUsersNames) {
  const std::vector<std::array<const char*, 2>> lines = {
      {"[matroska,webm @ 0x55d0c1a0] Element at 0xeeb42 exceeds its master",
       "Element at 0xeeb42 exceeds its master"},
      {"[ffv1 @ 0x5601] slice CRC mismatch C5B083E1!at 0.000000 seconds",
       "slice CRC mismatch C5B083E1 at 0.000000 seconds"},
      {"Error while decoding stream #0:0: Invalid data found[ffv1 @ 0x5601] slice CRC mismatch!",
       "Error while decoding stream #0:0: Invalid data found slice CRC mismatch!"},
      {"\x1b[0;31mfile:/w/given.mkv: Invalid data\x1b[0m\r", "/home/me/v.mkv: Invalid data"},
      {"bad\x01\x7f\tbytes  here ", "bad bytes here"},
  };
  for (const auto& [raw, told] : lines) {
    EXPECT_EQ(common::plain_complaint(raw, "file:/w/given.mkv", "/home/me/v.mkv"), told) << raw;
  }
}

// The upload encoding's bit rate against the large video sites' published figures for
// uploads (Mbit/s at 24 to 30 fps and at 48 to 60 fps), and its key frame interval.
struct SiteFigure {
  int width;
  int height;
  int fps;
  double low_mbits;   // the sites' range
  double high_mbits;
};

TEST(UploadEncoding, MeetsTheSitesFiguresAndGrowsWithSizeAndRate) {
  const SiteFigure figures[] = {
      {1920, 1080, 60, 12, 12}, {1920, 1080, 30, 8, 8},   {3840, 2160, 60, 53, 68},
      {3840, 2160, 30, 35, 45}, {2560, 1440, 60, 24, 24}, {2560, 1440, 30, 16, 16},
      {1280, 720, 60, 7.5, 7.5}, {1280, 720, 30, 5, 5},   {1080, 1920, 60, 12, 12},  // portrait
      {640, 360, 30, 1, 1},
  };
  for (const SiteFigure& f : figures) {
    const double mbits = static_cast<double>(capture::upload_bits_per_second(f.width, f.height, f.fps)) / 1e6;
    EXPECT_GE(mbits, f.low_mbits) << f.width << "x" << f.height << " at " << f.fps << " fps";
    EXPECT_LE(mbits, f.high_mbits) << f.width << "x" << f.height << " at " << f.fps << " fps";
  }
  // Between and beyond the sites' sizes and rates: more pixels or frames, more bits.
  const std::array<std::array<int, 2>, 10> sizes = {{{16, 16}, {320, 240}, {640, 360}, {640, 480}, {854, 480},
                                                     {1280, 960}, {1920, 1080}, {2048, 1536}, {3840, 2160},
                                                     {5120, 2880}}};
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    EXPECT_GT(capture::upload_bits_per_second(sizes[i][0], sizes[i][1], 60),
              capture::upload_bits_per_second(sizes[i - 1][0], sizes[i - 1][1], 60))
        << sizes[i][0] << "x" << sizes[i][1];
  }
  for (int fps = 2; fps <= 240; ++fps) {
    EXPECT_GT(capture::upload_bits_per_second(640, 480, fps), capture::upload_bits_per_second(640, 480, fps - 1))
        << fps << " fps";
  }
  // Half a second, rounded up, so a one-second segment holds two GOPs at most.
  for (const auto& [fps, interval] : {std::pair{60, 30}, {30, 15}, {25, 13}, {7, 4}, {1, 1}}) {
    EXPECT_EQ(capture::upload_keyframe_interval(fps), interval) << fps << " fps";
  }
}

// Numbers on the command line are decimals however they are typed: a leading zero is a
// zero, not octal; anything but digits and one point is no number.
TEST(Decimal, DigitsAreDecimalAndNothingElseIsANumber) {
  struct Case {
    const char* text;
    bool fraction;
    std::optional<std::int64_t> value;
  };
  const std::array<Case, 16> cases = {{
      {"010", false, 10},
      {"09", false, 9},
      {"000000000023", false, 23},
      {"0.5", true, 500'000'000},
      {"012.000000001", true, 12'000'000'001},
      {"95", true, 95'000'000'000},
      {"0.5", false, std::nullopt},
      {"-0", false, std::nullopt},
      {"+1", false, std::nullopt},
      {" 1", false, std::nullopt},
      {"0x10", false, std::nullopt},
      {"1e3", true, std::nullopt},
      {"1.", true, std::nullopt},
      {"1.5s", true, std::nullopt},  // the digits after the point are checked too
      {"1.0x5", true, std::nullopt},
      {"0.0000000001", true, std::nullopt},  // finer than a nanosecond
  }};
  for (const Case& c : cases) {
    EXPECT_EQ(common::parse_decimal(c.text, c.fraction), c.value)
        << "'" << c.text << "'" << (c.fraction ? " as seconds" : "");
  }
}

}  // namespace
