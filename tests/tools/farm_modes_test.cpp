// What a render farm asks of swarmsong-capture: the cut of a span into clips (--plan),
// its identity and a reference frame, clips rendered, checked and joined into the very
// file one capture of the span makes; and --from, a video encoded from lossless frames
// exactly as a capture of the span encodes it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "identity.hpp"

namespace {

using namespace capture_test;

std::vector<std::vector<std::string>> fields_of(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string f; std::getline(cells, f, '\t');) fields.push_back(f);
    lines.push_back(fields);
  }
  return lines;
}

struct PlanCase {
  const char* name;
  std::vector<std::string> options;
  // The expected clip lines, without "clip"; the first ones, or all when complete.
  std::vector<std::string> clips;
  std::size_t clip_count;
};

std::vector<PlanCase> plan_cases() {
  return {
      // A span that is a whole number of default clips long: no empty clip at its end.
      {"whole_number_of_clips", {"--seconds", "60", "--fps", "20"},
       {"0\t10\t0\t200\t0\t220500", "10\t10\t200\t200\t220500\t220500",
        "20\t10\t400\t200\t441000\t220500", "30\t10\t600\t200\t661500\t220500",
        "40\t10\t800\t200\t882000\t220500", "50\t10\t1000\t200\t1102500\t220500"},
       6},
      {"whole_number_of_given_clips", {"--seconds", "6", "--fps", "20", "--clip-seconds", "2"},
       {"0\t2\t0\t40\t0\t44100", "2\t2\t40\t40\t44100\t44100", "4\t2\t80\t40\t88200\t44100"}, 3},
      // Under a whole second more than a clip: the last clip takes the fraction too.
      {"fraction_joins_the_last_clip", {"--seconds", "10.5", "--fps", "20"},
       {"0\t10.5\t0\t210\t0\t231525"}, 1},
      // Boundaries on half a frame, where rounding goes up, and between two samples.
      {"clips_shared_out", {"--start", "0.525", "--seconds", "4.3", "--fps", "20", "--clips", "3"},
       {"0.525\t2\t11\t40\t11576\t44100", "2.525\t1\t51\t20\t55676\t22050",
        "3.525\t1.3\t71\t26\t77726\t28665"},
       3},
      {"under_a_second", {"--seconds", "0.5", "--fps", "20", "--clips", "1"},
       {"0\t0.5\t0\t10\t0\t11025"}, 1},
      // The whole score cycle ends between two nanoseconds: the last clip's decimal must
      // still end on the cycle's last frame and sample.
      {"whole_cycle", {"--fps", "60"}, {"0\t10\t0\t600\t0\t220500"}, 10},
      {"whole_cycle_from_a_start", {"--start", "0.3", "--fps", "240", "--clips", "4"},
       {"0.3\t24\t72\t5760\t6615\t529200"}, 4},
  };
}

class Plan : public Capture, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(Plan, ClipsTileTheSpanAtWholeSeconds) {
  const PlanCase& c = GetParam();
  std::vector<std::string> options = {"--plan"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  const Outcome o = run_capture(options, {}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const auto lines = fields_of(o.out);
  ASSERT_EQ(lines.size(), c.clip_count + 1) << o.out;
  ASSERT_EQ(lines[0].size(), 9u) << o.out;
  EXPECT_EQ(lines[0][0], "span");
  for (std::size_t k = 0; k < c.clips.size(); ++k) {
    std::string fields;
    for (std::size_t f = 1; f < lines[k + 1].size(); ++f) {
      fields += (f == 1 ? "" : "\t") + lines[k + 1][f];
    }
    EXPECT_EQ(fields, c.clips[k]) << "clip " << k << " in\n" << o.out;
  }
  // Every frame and sample of the span in exactly one clip, in order.
  std::int64_t frame = std::stoll(lines[0][1]);
  std::int64_t sample = std::stoll(lines[0][3]);
  for (std::size_t k = 1; k < lines.size(); ++k) {
    EXPECT_EQ(lines[k][0], "clip");
    EXPECT_EQ(std::stoll(lines[k][3]), frame) << o.out;
    EXPECT_EQ(std::stoll(lines[k][5]), sample) << o.out;
    EXPECT_GT(std::stoll(lines[k][4]), 0) << o.out;
    frame += std::stoll(lines[k][4]);
    sample += std::stoll(lines[k][6]);
  }
  EXPECT_EQ(frame, std::stoll(lines[0][1]) + std::stoll(lines[0][2])) << o.out;
  EXPECT_EQ(sample, std::stoll(lines[0][3]) + std::stoll(lines[0][4])) << o.out;
  EXPECT_EQ(names_in(dir), std::vector<std::string>{}) << "--plan makes no file";
}

INSTANTIATE_TEST_SUITE_P(Cases, Plan, ::testing::ValuesIn(plan_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct RefusedCase {
  const char* name;
  std::vector<std::string> options;
  const char* message;
};

class PlanRefuses : public Capture, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PlanRefuses, WithStatus2AndOneLine) {
  const Outcome o = run_capture(GetParam().options, {}, dir);
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("swarmsong-capture: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line:\n" << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanRefuses,
    ::testing::ValuesIn(std::vector<RefusedCase>{
        {"more_clips_than_seconds", {"--plan", "--seconds", "2.5", "--clips", "3"},
         "holds at most 2 clips"},
        {"both_cuts", {"--plan", "--clips", "2", "--clip-seconds", "3"}, "one or the other"},
        {"cut_without_plan", {"--clips", "2", "-o", "a.mkv"}, "go with --plan"},
        {"plan_with_an_output", {"--plan", "--wav", "a.wav"}, "take -o alone"},
        {"plan_of_another_container", {"--plan", "-o", "a.webm"}, "makes .mp4, .m4v, .mov or .mkv"},
        {"clip_without_file", {"--clip", "1", "-o", "a.mp4"}, "--clip-file goes with"},
        {"clip_without_video", {"--clip", "1", "--clip-file", "1.clip"}, "needs -o"},
        {"two_modes", {"--plan", "--join", "d", "-o", "a.mp4"}, "one at a time"},
        {"clip_past_the_plan", {"--clip", "4", "--seconds", "3", "--clip-seconds", "1", "-o", "a.mp4",
                                "--clip-file", "4.clip"}, "--clip 4: the plan has 3 clips"},
        {"reference_frame_with_output", {"--reference-frame", "-o", "a.mp4"}, "makes no output"},
        {"letters", {"--plan", "--seconds", "abc"}, "--seconds"},
        {"negative", {"--plan", "--seconds=-1"}, "--seconds"},
        {"exponent", {"--plan", "--seconds", "1e1"}, "--seconds"},
        {"comma", {"--plan", "--seconds", "5,5"}, "--seconds"},
        {"rate_too_high", {"--plan", "--fps", "241"}, "--fps"},
        {"scale_too_large", {"--plan", "--scale", "9"}, "--scale"},
        {"no_clips", {"--plan", "--clips", "0"}, "--clips"},
        {"from_without_video", {"--from", "a.mkv", "--wav", "a.wav"}, "--from goes with -o"},
        {"soundtrack_with_a_clip", {"--clip", "1", "--clip-file", "1.clip", "--soundtrack", "s", "-o", "a.mp4"},
         "--soundtrack goes alone or with --join"},
        {"soundtrack_without_video", {"--soundtrack", "s"}, "--soundtrack needs -o"},
    }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An MP4 made from the lossless video of a span is the very file a capture of the span
// makes: the same pictures through the same conversion and encoder settings.
TEST_F(Capture, VideoFromTheLosslessSpanIsTheCapturesOwnFile) {
  const std::vector<std::string> span = {"--start", "0.3", "--seconds", "1.2", "--fps", "15"};
  const auto with = [&](std::vector<std::string> options) {
    options.insert(options.end(), span.begin(), span.end());
    return options;
  };
  ASSERT_EQ(run_capture(with({"-o", (dir / "lossless.mkv").string()}), {}, dir).status, 0);
  const Outcome direct = run_capture(with({"-o", (dir / "direct.mp4").string()}), {}, dir);
  ASSERT_EQ(direct.status, 0) << direct.err;
  // The lossless encoder turns the rows round its own way: the frames read back reach it
  // in the order drawn frames do, so it makes the same file again.
  struct FromCase {
    const char* made;
    const char* same_as;
    const char* differs;
  };
  const FromCase cases[] = {
      {"from.mp4", "direct.mp4", "the MP4 from the lossless video differs from the capture's"},
      {"again.mkv", "lossless.mkv", "the lossless video read back and written again differs from itself"}};
  for (const FromCase& c : cases) {
    // No EGL is needed: the pictures are not drawn.
    const Outcome from =
        run_capture(with({"--from", (dir / "lossless.mkv").string(), "-o", (dir / c.made).string()}),
                    {"__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json"}, dir);
    ASSERT_EQ(from.status, 0) << c.made << ": " << from.err;
    EXPECT_TRUE(read_text(dir / c.made) == read_text(dir / c.same_as)) << c.differs;
  }

  // A video of another span, rate or size, one that does not say what it holds, and a
  // damaged one are refused and leave nothing.
  {
    std::string damaged = read_text(dir / "lossless.mkv");
    for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 4000; ++i) damaged[i] ^= 0x5a;
    std::ofstream(dir / "damaged.mkv", std::ios::binary) << damaged;
  }
  struct Wrong {
    const char* source;
    std::vector<std::string> options;
    const char* message;
  };
  const Wrong wrongs[] = {
      {"lossless.mkv", {"--start", "0.3", "--seconds", "1.3", "--fps", "15"},
       "holds frames 5 to 22, not the frames 5 to 23 asked for"},
      {"lossless.mkv", {"--start", "0.3", "--seconds", "1.1", "--fps", "15"},
       "holds frames 5 to 22, not the frames 5 to 20 asked for"},
      {"lossless.mkv", {"--start", "0.4", "--seconds", "1.2", "--fps", "15"},
       "holds frames 5 to 22, not the frames 6 to 23 asked for"},
      {"lossless.mkv", {"--start", "0.3", "--seconds", "1.2", "--fps", "30"},
       "holds 15 frames per second, not the 30"},
      {"lossless.mkv", {"--start", "0.3", "--seconds", "1.2", "--fps", "15", "--scale", "2"},
       "holds pictures of 640x480, not the pictures of 1280x960"},
      {"lossless.mkv", {"--start", "0.3", "--seconds", "1.2", "--fps", "15", "--size", "640x360"},
       "holds pictures of 640x480, not the pictures of 640x360"},
      {"direct.mp4", span, "does not say what it holds"},
      {"damaged.mkv", span, "cannot read"},
      {"none.mkv", span, "none.mkv"},
  };
  const auto before = names_in(dir);
  for (const Wrong& w : wrongs) {
    std::vector<std::string> options = {"-o", (dir / "wrong.mp4").string(), "--from",
                                        (dir / w.source).string()};
    options.insert(options.end(), w.options.begin(), w.options.end());
    const Outcome o = run_capture(options, {}, dir);
    EXPECT_EQ(o.status, 1) << w.message;
    EXPECT_NE(o.err.find(w.message), std::string::npos) << o.err;
    EXPECT_EQ(names_in(dir), before) << w.message;
  }
}

// ---- clips rendered, checked and joined

const std::vector<std::string> farm_span = {"--start", "3", "--seconds", "5", "--fps", "12"};

std::vector<std::string> farm_options(std::vector<std::string> options, const fs::path& video,
                                      const char* cut = "2",
                                      const std::vector<std::string>& encoding = {}) {
  options.insert(options.end(), farm_span.begin(), farm_span.end());
  options.insert(options.end(), encoding.begin(), encoding.end());
  options.insert(options.end(), {"--clip-seconds", cut, "-o", video.string()});
  return options;
}

// The span's three clips of two seconds for video, rendered one by one into dir/clips as
// a farm's machines would return them.
void make_clips(const fs::path& dir, const fs::path& video) {
  fs::create_directories(dir / "clips");
  for (int n = 1; n <= 3; ++n) {
    const fs::path clip = dir / "clips" / (std::to_string(n) + ".clip");
    const Outcome made = run_capture(
        farm_options({"--clip", std::to_string(n), "--clip-file", clip.string()}, video), {}, dir);
    ASSERT_EQ(made.status, 0) << made.err;
  }
}

// An MP4 joined from clips rendered one by one is, byte for byte, the file one capture of
// the span makes, whatever the cut and the encoding (the upload one has key frames inside
// the segments too); each clip checks as itself and no other, and not as a clip of
// another encoding; the join leaves the clips and nothing else.
TEST_F(Capture, ClipsJoinIntoTheCapturesOwnFile) {
  const fs::path video = dir / "farm.mp4";
  struct Pass {
    const char* cut;
    std::vector<std::string> encoding;
    const char* direct;  // one capture's file of the span at this encoding
  };
  const std::vector<std::string> upload = {"--quality", "upload"};
  const Pass passes[] = {{"2", {}, "direct.mp4"}, {"1", {}, "direct.mp4"}, {"2", upload, "upload.mp4"}};
  for (const Pass& pass : passes) {
    if (fs::exists(dir / pass.direct)) continue;
    std::vector<std::string> options = {"-o", (dir / pass.direct).string()};
    options.insert(options.end(), farm_span.begin(), farm_span.end());
    options.insert(options.end(), pass.encoding.begin(), pass.encoding.end());
    const Outcome direct = run_capture(options, {}, dir);
    ASSERT_EQ(direct.status, 0) << direct.err;
  }
  for (const Pass& pass : passes) {
    const char* cut = pass.cut;
    const std::string name = std::string("clips-") + cut + (pass.encoding.empty() ? "" : "-upload");
    const fs::path clips = dir / name;
    const auto options = [&](std::vector<std::string> mode) {
      return farm_options(std::move(mode), video, cut, pass.encoding);
    };
    fs::create_directories(clips);
    const Outcome plan = run_capture(options({"--plan"}), {}, dir);
    ASSERT_EQ(plan.status, 0) << plan.err;
    const auto lines = fields_of(plan.out);
    for (std::size_t n = 1; n < lines.size(); ++n) {
      const fs::path clip = clips / (std::to_string(n) + ".clip");
      const Outcome made =
          run_capture(options({"--clip", std::to_string(n), "--clip-file", clip.string()}), {}, dir);
      ASSERT_EQ(made.status, 0) << made.err;
      const Outcome checked =
          run_capture(options({"--check-clip", std::to_string(n), "--clip-file", clip.string()}), {}, dir);
      EXPECT_EQ(checked.status, 0) << checked.err;
      EXPECT_EQ(checked.out + checked.err, "");
    }
    if (lines.size() > 2) {
      const Outcome wrong =
          run_capture(options({"--check-clip", "2", "--clip-file", (clips / "1.clip").string()}), {}, dir);
      EXPECT_EQ(wrong.status, 1);
      EXPECT_NE(wrong.err.find("1.clip: not clip 2 of this plan"), std::string::npos) << wrong.err;
      // Nor is a clip of another frame size: clips of two sizes never join.
      std::vector<std::string> resized =
          farm_options({"--check-clip", "1", "--clip-file", (clips / "1.clip").string()}, video, cut);
      resized.insert(resized.end(), {"--size", "800x600"});
      const Outcome other_size = run_capture(resized, {}, dir);
      EXPECT_EQ(other_size.status, 1);
      EXPECT_NE(other_size.err.find("1.clip: not clip 1 of this plan"), std::string::npos)
          << other_size.err;
    }
    // The same clip, asked for at the other encoding.
    const std::vector<std::string> other = pass.encoding.empty() ? upload : std::vector<std::string>{};
    const Outcome encoded_otherwise = run_capture(
        farm_options({"--check-clip", "1", "--clip-file", (clips / "1.clip").string()}, video, cut, other),
        {}, dir);
    EXPECT_EQ(encoded_otherwise.status, 1);
    EXPECT_NE(encoded_otherwise.err.find("1.clip: not clip 1 of this plan: its quality is"), std::string::npos)
        << encoded_otherwise.err;
    // The soundtrack made beforehand, as a farm's gathering machine makes it while the
    // clips render, is copied in; one that is not right (damaged, or made at another
    // audio rate) is encoded anew.
    const fs::path soundtrack = dir / "soundtrack";
    const bool damaged = std::string(cut) == "1";
    const bool other_rate = !pass.encoding.empty();
    std::vector<std::string> sound_options = options({"--soundtrack", soundtrack.string()});
    if (other_rate) sound_options.insert(sound_options.end(), {"--audio-rate", "44100"});
    const Outcome sound = run_capture(sound_options, {}, dir);
    ASSERT_EQ(sound.status, 0) << sound.err;
    if (damaged) {
      std::fstream file(soundtrack, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(-100, std::ios::end);
      file.put('\x55');
    }
    const Outcome joined = run_capture(
        options({"--join", clips.string(), "--soundtrack", soundtrack.string()}), {}, dir);
    ASSERT_EQ(joined.status, 0) << joined.err;
    if (damaged) {
      EXPECT_NE(joined.err.find("is not this span's soundtrack (it is damaged"), std::string::npos) << joined.err;
    } else if (other_rate) {
      EXPECT_NE(joined.err.find("is not this span's soundtrack (its sound line is not this audio rate's"),
                std::string::npos)
          << joined.err;
    } else {
      EXPECT_EQ(joined.err, "");
    }
    EXPECT_TRUE(read_text(video) == read_text(dir / pass.direct))
        << "clips of " << cut << " s joined differ from one capture, " << name;
    fs::remove(video);
    fs::remove(soundtrack);
  }
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"clips-1", "clips-2", "clips-2-upload", "direct.mp4",
                                                     "upload.mp4"}));
}

// Lossless clips join into the pictures and the sound one capture makes.
TEST_F(Capture, LosslessClipsJoinIntoTheCapturesPicturesAndSound) {
  const fs::path video = dir / "farm.mkv";
  ASSERT_NO_FATAL_FAILURE(make_clips(dir, video));
  const Outcome joined = run_capture(farm_options({"--join", (dir / "clips").string()}, video), {}, dir);
  ASSERT_EQ(joined.status, 0) << joined.err;
  const Outcome direct =
      run_capture({"-o", (dir / "direct.mkv").string(), "--start", "3", "--seconds", "5", "--fps", "12"},
                  {}, dir);
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_TRUE(decode_video(video, dir) == decode_video(dir / "direct.mkv", dir));
  const auto sound = [&](const fs::path& file) {
    const fs::path wav = dir / "sound.wav";
    EXPECT_EQ(run({"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a", wav.string()}, {}, dir).status, 0);
    std::string samples = read_text(wav);
    fs::remove(wav);
    return samples;
  };
  EXPECT_TRUE(sound(video) == sound(dir / "direct.mkv"));
  // And it says it holds the whole span, as one capture's file does, so --from takes it.
  const auto tags = [&](const fs::path& file) {
    return run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "flat",
                file.string()},
               {}, dir)
        .out;
  };
  EXPECT_NE(tags(video).find("SWARMSONG_FRAMES=\"36 60\""), std::string::npos) << tags(video);
  EXPECT_EQ(tags(video), tags(dir / "direct.mkv"));
}

// A returned clip that is not what the plan asks for is refused with one line saying
// what is wrong, and a join with it makes nothing.
struct Spoiled {
  const char* name;
  void (*spoil)(std::string& clip);
  const char* message;
  int status = 1;  // 3: another build's, 4: drawn otherwise; its machine gets no more clips
};

void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

const Spoiled spoiled[] = {
    {"short", [](std::string& c) { c.resize(c.size() - 1000); }, "it is short"},
    {"too_long", [](std::string& c) { c += "more"; }, "it is too long"},
    {"damaged", [](std::string& c) { c[c.size() / 2] = static_cast<char>(c[c.size() / 2] ^ 0x10); },
     "is damaged"},
    {"last_segment_damaged", [](std::string& c) { c[c.size() - 100] = static_cast<char>(c[c.size() - 100] ^ 0x10); },
     "segment 2 is damaged"},
    {"another_build", [](std::string& c) { replace_once(c, "\nbuild ", "\nbuild 0"); }, "another build", 3},
    {"drawn_otherwise", [](std::string& c) { replace_once(c, "supersample 1: ", "supersample 1: 0"); },
     "it was drawn otherwise than here", 4},
    {"no_reference", [](std::string& c) { replace_once(c, "\nreference frame", "\nreferenced frame"); },
     "it has no reference line"},
    {"signed_first_frame", [](std::string& c) { replace_once(c, "segment 36 12 ", "segment +36 12 "); },
     "its segment line 1 is damaged"},
    {"byte_count_past_64_bits",
     [](std::string& c) {
       const std::size_t at = c.find(' ', c.find("segment 36 12 ") + 14);
       c.replace(c.find("segment 36 12 ") + 14, at - c.find("segment 36 12 ") - 14, "12345678901234567890123");
     },
     "byte count 12345678901234567890123 is out of range"},
    {"byte_count_past_the_file",
     [](std::string& c) {
       const std::size_t at = c.find(' ', c.find("segment 36 12 ") + 14);
       c.replace(c.find("segment 36 12 ") + 14, at - c.find("segment 36 12 ") - 14, "9223372036854775807");
     },
     "its segment 1 is 9223372036854775807 bytes"},
    {"another_supersample", [](std::string& c) { replace_once(c, "picture 12 1\n", "picture 12 2\n"); },
     "its picture is"},
    {"another_crf", [](std::string& c) { replace_once(c, "quality standard crf 23", "quality standard crf 18"); },
     "its quality is 'quality standard crf 18', not 'quality standard crf 23'"},
    {"other_segment_boundaries",
     [](std::string& c) { replace_once(c, "segment 36 12 ", "segment 36 13 "); },
     "holds frames 36 to 48, not the grid's 36 to 47"},
    {"other_first_frame", [](std::string& c) { replace_once(c, "segment 36 12 ", "segment 37 12 "); },
     "holds frames 37 to 48, not the grid's 36 to 47"},
    {"login_text_before_it", [](std::string& c) { c = "Welcome\x1b]0;title\x07\n" + c; },
     "the login printed text before the clip: a shell start-up file?; it starts 'Welcome\\x1b]0;title\\x07\\x0aswarm"},
    {"not_a_clip", [](std::string& c) { c = "hello\n"; }, "not a clip file"},
};

// The reference line a clip drawn here carries, without its line end.
std::string reference_here(const fs::path& dir) {
  const Outcome reference = run_capture({"--reference-frame", "--fps", "12"}, {}, dir);
  EXPECT_EQ(reference.status, 0) << reference.err;
  return reference.out.substr(0, reference.out.find('\n'));
}

TEST_F(Capture, SpoiledClipIsRefusedAndNothingIsJoined) {
  const fs::path video = dir / "farm.mp4";
  ASSERT_NO_FATAL_FAILURE(make_clips(dir, video));
  const std::string reference = reference_here(dir);
  const std::string good = read_text(dir / "clips" / "1.clip");
  ASSERT_NE(good.find("\nreference " + reference + "\n"), std::string::npos) << "drawn as here";
  for (const Spoiled& s : spoiled) {
    std::string clip = good;
    s.spoil(clip);
    ASSERT_NE(clip, good) << s.name;
    std::ofstream(dir / "clips" / "1.clip", std::ios::binary | std::ios::trunc) << clip;
    const Outcome checked = run_capture(
        farm_options({"--check-clip", "1", "--clip-file", (dir / "clips" / "1.clip").string(),
                      "--expect-reference", reference},
                     video),
        {}, dir);
    EXPECT_EQ(checked.status, s.status) << s.name;
    EXPECT_NE(checked.err.find(s.message), std::string::npos) << s.name << ": " << checked.err;
    EXPECT_EQ(checked.err.find('\n'), checked.err.size() - 1) << s.name << ": one line:\n" << checked.err;
    const Outcome joined = run_capture(
        farm_options({"--join", (dir / "clips").string(), "--expect-reference", reference}, video), {}, dir);
    EXPECT_EQ(joined.status, s.status) << s.name;
    EXPECT_NE(joined.err.find(s.message), std::string::npos) << s.name << ": " << joined.err;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"clips"}) << s.name;
  }
  // Without a reference to expect, a join holds every clip to the first one's.
  std::ofstream(dir / "clips" / "1.clip", std::ios::binary | std::ios::trunc) << good;
  const std::string second = read_text(dir / "clips" / "2.clip");
  std::string drawn_otherwise = second;
  replace_once(drawn_otherwise, "supersample 1: ", "supersample 1: 0");
  std::ofstream(dir / "clips" / "2.clip", std::ios::binary | std::ios::trunc) << drawn_otherwise;
  const Outcome unlike = run_capture(farm_options({"--join", (dir / "clips").string()}, video), {}, dir);
  EXPECT_EQ(unlike.status, 4) << unlike.err;
  EXPECT_NE(unlike.err.find("clip 2 of this plan: it was drawn otherwise"), std::string::npos) << unlike.err;
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"clips"});
  fs::remove(dir / "clips" / "2.clip");
  const Outcome missing = run_capture(farm_options({"--join", (dir / "clips").string()}, video), {}, dir);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("clip 2 of 3"), std::string::npos) << missing.err;
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"clips"});
}

// A clip whose bytes match its checksums, from a machine that wrote a wrong segment and
// checksummed it as it was: the segment's MP4 index is what is refused. Each case edits
// one field of the first segment's index, and the clip's checksum line is made to match.
struct WrongIndex {
  const char* name;
  const char* box;          // the index table edited
  std::size_t field;        // bytes from the box's start
  std::uint32_t value;      // written there, big-endian, over 4 bytes (2 for a width)
  const char* message;
};

const WrongIndex wrong_indexes[] = {
    {"first_frame_not_a_key_frame", "stss", 16, 2, "segment 1 does not start with a key frame"},
    {"a_frame_short", "stsz", 16, 11, "segment 1 holds 11 frames, not 12"},
    {"frames_outside_the_segment", "stco", 16, 0x7fffffff, "segment 1 is refused: frame 1 lies outside it"},
    {"other_width", "avc1", 32, 320, "holds pictures of 320 x 480"},
    {"other_height", "avc1", 34, 240, "holds pictures of 640 x 240"},
    {"other_stream_headers", "avcC", 11, 0x01020304, "the stream headers of segment 2 differ"},
    {"not_video", "hdlr", 16, 0x736f756e, "does not hold an H.264 video stream"},
};

std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The clip good with its first segment's bytes replaced by segment, its checksum line
// made to match.
std::string with_first_segment(const std::string& good, const std::string& segment) {
  const std::size_t body = good.find("\nend\n") + 5;
  const std::size_t line = good.find("\nsegment ") + 1;
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", crc32_of(segment));
  std::string clip = good;
  clip.replace(body, segment.size(), segment);
  clip.replace(clip.find('\n', line) - 8, 8, sum);
  return clip;
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<std::uint8_t>(bytes[at + k]);
  return v;
}
void put_big_endian(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (std::size_t k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(v >> (8 * (3 - k)));
}

// Where a segment's last frame ends, from its index as the MP4 format lays it out, and
// where the offset of the chunk that holds it is written.
struct LastFrame {
  std::size_t end = 0;
  std::size_t chunk_offset_at = 0;
};
LastFrame last_frame(const std::string& segment) {
  const std::size_t moov = segment.rfind("moov");
  const std::size_t stsz = segment.find("stsz", moov) - 4;
  const std::size_t stsc = segment.find("stsc", moov) - 4;
  const std::size_t stco = segment.find("stco", moov) - 4;
  const std::uint32_t same_size = big_endian(segment, stsz + 12);
  const std::uint32_t frames = big_endian(segment, stsz + 16);
  const std::uint32_t runs = big_endian(segment, stsc + 12);
  const std::uint32_t chunks = big_endian(segment, stco + 12);
  LastFrame last;
  std::uint32_t frame = 0;
  for (std::uint32_t chunk = 1; chunk <= chunks && frame < frames; ++chunk) {
    std::uint32_t per_chunk = 0;
    for (std::uint32_t run = 0; run < runs; ++run) {
      if (big_endian(segment, stsc + 16 + run * 12) <= chunk) per_chunk = big_endian(segment, stsc + 20 + run * 12);
    }
    last.chunk_offset_at = stco + 16 + (chunk - 1) * 4;
    std::size_t at = big_endian(segment, last.chunk_offset_at);
    for (std::uint32_t k = 0; k < per_chunk && frame < frames; ++k, ++frame) {
      at += same_size != 0 ? same_size : big_endian(segment, stsz + 20 + frame * 4);
    }
    last.end = at;
  }
  return last;
}

TEST_F(Capture, ClipWithAWrongSegmentIndexIsRefused) {
  const fs::path video = dir / "farm.mp4";
  ASSERT_NO_FATAL_FAILURE(make_clips(dir, video));
  const fs::path path = dir / "clips" / "1.clip";
  const std::string good = read_text(path);
  const std::size_t body = good.find("\nend\n") + 5;
  const std::size_t line = good.find("\nsegment ") + 1;
  ASSERT_NE(body, std::string::npos + 5);
  long long first = 0, frames = 0, bytes = 0;
  ASSERT_EQ(std::sscanf(good.c_str() + line, "segment %lld %lld %lld", &first, &frames, &bytes), 3);
  ASSERT_EQ(frames, 12);
  const std::string first_segment = good.substr(body, static_cast<std::size_t>(bytes));
  // Refused by --check-clip, and by --join, which reads every clip's indexes itself.
  const auto refused = [&](const std::string& clip, const std::string& message, const char* name) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << clip;
    const Outcome checked = run_capture(
        farm_options({"--check-clip", "1", "--clip-file", path.string()}, video), {}, dir);
    EXPECT_EQ(checked.status, 1) << name;
    EXPECT_NE(checked.err.find(message), std::string::npos) << name << ": " << checked.err;
    const Outcome joined = run_capture(farm_options({"--join", (dir / "clips").string()}, video), {}, dir);
    EXPECT_EQ(joined.status, 1) << name;
    EXPECT_NE(joined.err.find(message), std::string::npos) << name << ": " << joined.err;
  };
  for (const WrongIndex& w : wrong_indexes) {
    std::string segment = first_segment;
    const std::size_t box = segment.find(w.box, segment.rfind("moov")) - 4;
    ASSERT_LT(box, segment.size()) << w.name;
    const int width = std::string(w.box) == "avc1" ? 2 : 4;
    for (int k = 0; k < width; ++k) {
      segment[box + w.field + static_cast<std::size_t>(k)] =
          static_cast<char>(w.value >> (8 * (width - 1 - k)));
    }
    refused(with_first_segment(good, segment), w.message, w.name);
  }

  // The last frame moved to end one byte past its segment, and then exactly at its end.
  const LastFrame last = last_frame(first_segment);
  ASSERT_GT(last.end, 0u);
  ASSERT_LE(last.end, first_segment.size());
  const std::uint32_t offset = big_endian(first_segment, last.chunk_offset_at);
  std::string past = first_segment;
  put_big_endian(past, last.chunk_offset_at, static_cast<std::uint32_t>(offset + first_segment.size() - last.end + 1));
  refused(with_first_segment(good, past), "segment 1 is refused: frame", "last_frame_a_byte_past");
  std::string at_end = first_segment;
  put_big_endian(at_end, last.chunk_offset_at, static_cast<std::uint32_t>(offset + first_segment.size() - last.end));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << with_first_segment(good, at_end);
  // Its pictures are no longer the plan's (its chunk moved), which a frame compared may
  // show; its index is what must pass.
  const Outcome checked = run_capture(farm_options({"--check-clip", "1", "--clip-file", path.string()}, video), {}, dir);
  EXPECT_EQ(checked.err.find("is refused: frame"), std::string::npos)
      << "a frame that ends where its segment does lies inside it: " << checked.err;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
}

// A clip whose header names the grid's segments while its segments hold other frames, as
// a machine with another cut of the span would make it, checksums and all: the segments'
// own frames are what is refused. Here the last clip of a span half a second longer (its
// one segment 18 frames), and a lossless last clip of a span 10 ms longer (the same frames,
// its sound 10 ms longer), each told it is the last clip of this span.
TEST_F(Capture, ClipOfAnotherSpanUnderThisHeaderIsRefused) {
  struct Case {
    const char* video;
    const char* longer;     // the --seconds of the span the clip was made of
    const char* from, *to;  // what its header says otherwise
    const char* message;
  };
  const Case cases[] = {
      {"farm.mp4", "5.5", "segment 84 18 ", "segment 84 12 ", "segment 1 holds 18 frames, not 12"},
      {"farm.mkv", "5.01", "", "", "s, not 1.000 s"},
  };
  for (const Case& c : cases) {
    const fs::path video = dir / c.video;
    const fs::path clip = dir / "3.clip";
    const auto make = [&](const char* seconds) {
      std::vector<std::string> options = {"--clip", "3", "--clip-file", clip.string(), "--start", "3",
                                          "--seconds", seconds, "--fps", "12", "--clip-seconds", "2",
                                          "-o", video.string()};
      const Outcome made = run_capture(options, {}, dir);
      EXPECT_EQ(made.status, 0) << made.err;
      const std::string bytes = read_text(clip);
      fs::remove(clip);
      return bytes;
    };
    const std::string right = make("5");
    std::string other = make(c.longer);
    // This span's lines, up to the segment lines, in the other clip's header.
    const std::size_t right_end = right.find("\nreference ");
    const std::size_t other_end = other.find("\nreference ");
    other.replace(0, other_end, right.substr(0, right_end));
    if (*c.from != '\0') replace_once(other, c.from, c.to);
    std::ofstream(clip, std::ios::binary) << other;
    const Outcome checked = run_capture(
        {"--check-clip", "3", "--clip-file", clip.string(), "--start", "3", "--seconds", "5", "--fps", "12",
         "--clip-seconds", "2", "-o", video.string()},
        {}, dir);
    EXPECT_EQ(checked.status, 1) << c.video;
    EXPECT_NE(checked.err.find(c.message), std::string::npos) << c.video << ": " << checked.err;
    fs::remove(clip);
  }
}

// A clip whose header, segment lines and checksums are all right for clip 2 while its
// segments are clip 1's, as a machine that renders one clip and sends it for every other
// would make it: whichever frame is compared, the pictures are what is refused. Clip 2
// itself passes every time.
TEST_F(Capture, ClipHoldingAnotherClipsPicturesIsRefused) {
  const fs::path video = dir / "farm.mp4";
  ASSERT_NO_FATAL_FAILURE(make_clips(dir, video));
  const std::string first = read_text(dir / "clips" / "1.clip");
  const std::string second = read_text(dir / "clips" / "2.clip");
  // Clip 2's header up to its segment lines, then clip 1's, their first frames clip 2's.
  const std::size_t first_body = first.find("\nend\n") + 5;
  std::string forged = second.substr(0, second.find("\nsegment ") + 1);
  std::string lines = first.substr(first.find("\nsegment ") + 1, first_body - first.find("\nsegment ") - 1);
  replace_once(lines, "segment 36 12 ", "segment 60 12 ");
  replace_once(lines, "segment 48 12 ", "segment 72 12 ");
  forged += lines + first.substr(first_body);
  const fs::path path = dir / "forged.clip";
  std::ofstream(path, std::ios::binary) << forged;
  std::ofstream(dir / "honest.clip", std::ios::binary) << second;
  for (int pick = 0; pick < 3; ++pick) {
    const Outcome refused =
        run_capture(farm_options({"--check-clip", "2", "--clip-file", path.string()}, video), {}, dir);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("forged.clip: not clip 2 of this plan: its frame "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(" is not the plan's: "), std::string::npos) << refused.err;
    const Outcome honest = run_capture(
        farm_options({"--check-clip", "2", "--clip-file", (dir / "honest.clip").string()}, video), {}, dir);
    EXPECT_EQ(honest.status, 0) << honest.err;
  }
  // At the worst quality the tool encodes, an honest clip still passes.
  const std::vector<std::string> worst = {"--crf", "51"};
  const fs::path rough = dir / "rough.clip";
  const Outcome made =
      run_capture(farm_options({"--clip", "2", "--clip-file", rough.string()}, video, "2", worst), {}, dir);
  ASSERT_EQ(made.status, 0) << made.err;
  for (int pick = 0; pick < 3; ++pick) {
    const Outcome honest =
        run_capture(farm_options({"--check-clip", "2", "--clip-file", rough.string()}, video, "2", worst), {}, dir);
    EXPECT_EQ(honest.status, 0) << honest.err;
  }
}

// The identity a farm compares between machines, and the plan's check of the video.
TEST_F(Capture, VersionReferenceFrameAndPlanChecks) {
  const Outcome version = run_capture({"--version"}, {}, dir);
  ASSERT_EQ(version.status, 0) << version.err;
  for (const char* part : {"\nbuild ", "\nffmpeg ", "libavcodec ", "libavformat ", "\nx264 core ",
                           "\nmesa "}) {
    EXPECT_NE(version.out.find(part), std::string::npos) << part << " in\n" << version.out;
  }
  const Outcome frame = run_capture({"--reference-frame", "--fps", "12"}, {}, dir);
  ASSERT_EQ(frame.status, 0) << frame.err;
  EXPECT_EQ(run_capture({"--reference-frame", "--fps", "12", "--jobs", "1"}, {}, dir).out, frame.out);
  EXPECT_NE(run_capture({"--reference-frame", "--fps", "12", "--supersample", "2"}, {}, dir).out, frame.out);
  EXPECT_EQ(frame.out.find('\n'), frame.out.size() - 1) << frame.out;

  // The reference line covers every byte of the frame: the line of a frame drawn and of
  // the same frame with its first or its last byte changed all differ.
  std::vector<std::uint8_t> rgba(64 * 48 * 4, 0x40);
  const std::string drawn = capture::reference_line(rgba, 12, 64, 48, 1);
  for (const std::size_t at : {std::size_t{0}, rgba.size() - 1}) {
    std::vector<std::uint8_t> changed = rgba;
    changed[at] ^= 1;
    EXPECT_NE(capture::reference_line(changed, 12, 64, 48, 1), drawn) << "byte " << at;
  }

  // The plan names the size the pictures are drawn at, supersample times the frame's.
  const Outcome drawn_plan = run_capture(farm_options({"--plan", "--supersample", "3"}, dir / "v.mp4"), {}, dir);
  ASSERT_EQ(drawn_plan.status, 0) << drawn_plan.err;
  EXPECT_EQ(drawn_plan.out.substr(0, drawn_plan.out.find('\n')), "span\t36\t60\t66150\t110250\t640\t480\t1920\t1440");

  const Outcome plan = run_capture(farm_options({"--plan"}, dir / "none" / "v.mp4"), {}, dir);
  EXPECT_EQ(plan.status, 1);
  EXPECT_NE(plan.err.find("cannot write"), std::string::npos) << plan.err;
  EXPECT_EQ(plan.out, "") << "no plan for a video that cannot be made";
  EXPECT_EQ(names_in(dir), std::vector<std::string>{});
}

// The processes whose command line names path: what a run left behind there.
std::vector<std::string> processes_naming(const fs::path& path) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command;
    try {
      command = read_text(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;  // it ended between the listing and the reading: ESRCH
    }
    for (char& c : command) c = c == '\0' ? ' ' : c;
    if (command.find(path.string()) != std::string::npos) found.push_back(pid + ": " + command);
  }
  return found;
}

// Interrupted while its segments are being encoded, a capture or a clip ends by the
// signal and leaves no working folder and no ffmpeg; killed outright, its working
// folder is still removed, by the watcher, once the encodes it started have ended.
TEST_F(Capture, StoppedWhileEncodingSegmentsLeavesNothing) {
  // Long enough that neither ends before its signal now that a frame draws quickly.
  const std::vector<std::vector<std::string>> runs = {
      {"-o", (dir / "v.mp4").string(), "--seconds", "15", "--fps", "20"},
      {"--clip", "1", "--clip-file", (dir / "1.clip").string(), "--seconds", "15", "--fps", "20",
       "--clip-seconds", "15", "-o", (dir / "v.mp4").string()},
  };
  for (const int signal : {SIGINT, SIGKILL}) {
    for (const std::vector<std::string>& options : runs) {
      std::vector<std::string> argv = {SWARMSONG_CAPTURE};
      argv.insert(argv.end(), options.begin(), options.end());
      const pid_t pid = start(argv, {}, dir);
      // Stopped once the working folder is there and a segment's encode has begun.
      bool working = false;
      for (int waited = 0; waited < 600 && !working; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const std::string& name : names_in(dir)) working |= name.rfind(".swarmsong-", 0) == 0;
      }
      ASSERT_TRUE(working) << "no working folder appeared";
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      kill(pid, signal);
      const Outcome o = finish(pid, dir);
      EXPECT_EQ(o.signal, signal) << o.err;
      std::vector<std::string> left = names_in(dir);
      for (int waited = 0; waited < 300 && (!left.empty() || !processes_naming(dir).empty()); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = names_in(dir);
      }
      EXPECT_EQ(left, std::vector<std::string>{}) << "signal " << signal << ", " << argv[1];
      EXPECT_EQ(processes_naming(dir), std::vector<std::string>{}) << "signal " << signal;
    }
  }
}

}  // namespace
