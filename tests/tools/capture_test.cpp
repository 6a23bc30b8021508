// swarmsong-capture run as people run it: exact lengths, samples that match the
// reference, repeatable files, frames equal to the live program's, videos that ffprobe
// reads back, and failures that say why and leave nothing under the final name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"
#include "reference.hpp"
#include "synth/synth.hpp"

namespace {

using namespace capture_test;

// ---- a short capture: lengths, samples, repeatability

TEST_F(Capture, ShortCaptureHasExactLengthsReferenceSamplesAndRepeats) {
  // Drawn on one context, then on two: the files must not depend on how the
  // frames were shared out.
  const Outcome first = run_capture({"--seconds", "2", "--fps", "10", "--frames",
                                     (dir / "a").string(), "--wav", (dir / "a.wav").string(),
                                     "--jobs", "1"}, {}, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "") << "progress belongs on a terminal only";
  const Outcome second = run_capture({"--seconds", "2", "--fps", "10", "--frames",
                                      (dir / "b").string(), "--wav", (dir / "b.wav").string(),
                                      "--jobs", "2"}, {}, dir);
  ASSERT_EQ(second.status, 0) << second.err;

  std::vector<std::string> expected_frames;
  for (int n = 0; n < 20; ++n) expected_frames.push_back(frame_name(n));
  EXPECT_EQ(names_in(dir / "a"), expected_frames);
  EXPECT_EQ(names_in(dir / "b"), expected_frames);
  for (const std::string& name : expected_frames) {
    EXPECT_EQ(read_text(dir / "a" / name), read_text(dir / "b" / name)) << name;
  }
  EXPECT_EQ(read_text(dir / "a.wav"), read_text(dir / "b.wav"));

  int w = 0;
  int h = 0;
  const auto first_frame = read_png(dir / "a" / frame_name(0), w, h);
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  EXPECT_NE(first_frame, read_png(dir / "a" / frame_name(19), w, h)) << "the scene did not move";

  SF_INFO info;
  const std::vector<std::int16_t> samples = read_wav(dir / "a.wav", info);
  EXPECT_EQ(info.samplerate, 22050);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(samples.size(), 44100u);
  EXPECT_EQ(samples, fresh_render(44100));
  const reference::Figures figures = reference::load(SWARMSONG_TEST_DATA "/audio.tsv");
  int checked = 0;
  for (const reference::Sample& s : figures.samples) {
    if (s.clock >= 44100) continue;
    EXPECT_EQ(samples[static_cast<std::size_t>(s.clock)], s.value) << "at clock " << s.clock;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// The soundtrack alone takes the whole score cycle by default, touches no GL (so it
// works where EGL does not) and matches the reference's first cycle.
TEST_F(Capture, SoundtrackAloneIsTheFirstScoreCycle) {
  const Outcome o = run_capture({"--wav", (dir / "cycle.wav").string()},
                                {"__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json"}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  SF_INFO info;
  const std::vector<std::int16_t> samples = read_wav(dir / "cycle.wav", info);
  ASSERT_EQ(static_cast<std::int64_t>(samples.size()), synth::cycle_samples);
  const reference::Figures figures = reference::load(SWARMSONG_TEST_DATA "/audio.tsv");
  ASSERT_FALSE(figures.cycles.empty());
  reference::Summariser summary;
  summary.add(samples.data(), samples.size());
  EXPECT_EQ(summary.finish().sha256, figures.cycles[0].summary.sha256);
}

// ---- clips: any span of the piece, identical to the same span of a capture from 0

struct Clip {
  const char* start;
  const char* seconds;
};

// Clips at 20 fps against one capture of 0-2 s: the first two tile it, the third is cut
// from the middle on no frame or sample boundary (0.55 s is 11 frames, 12127.5 samples).
TEST_F(Capture, ClipsHoldExactlyTheFramesAndSamplesOfTheirSpan) {
  const Outcome whole = run_capture({"--seconds", "2", "--fps", "20", "--frames",
                                     (dir / "whole").string(), "--wav", (dir / "whole.wav").string()},
                                    {}, dir);
  ASSERT_EQ(whole.status, 0) << whole.err;
  SF_INFO info;
  const std::vector<std::int16_t> all = read_wav(dir / "whole.wav", info);
  ASSERT_EQ(all.size(), 44100u);

  const Clip clips[] = {{"0", "1.2"}, {"1.2", "0.8"}, {"0.55", "0.7"}};
  std::vector<std::int16_t> tiled;
  for (const Clip& c : clips) {
    const std::string folder = c.start == std::string("0.55") ? "middle" : "tiles";
    const fs::path wav = dir / (std::string("clip-") + c.start + ".wav");
    const Outcome o = run_capture({"--start", c.start, "--seconds", c.seconds, "--fps", "20",
                                   "--frames", (dir / folder).string(), "--wav", wav.string()},
                                  {}, dir);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<std::int16_t> samples = read_wav(wav, info);
    const double start = std::stod(c.start);
    const auto first = static_cast<std::size_t>(std::floor(start * 22050 + 0.5));
    const auto end = static_cast<std::size_t>(std::floor((start + std::stod(c.seconds)) * 22050 + 0.5));
    ASSERT_EQ(samples.size(), end - first) << c.start;
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), all.begin() + static_cast<std::ptrdiff_t>(first)))
        << "the samples of the clip from " << c.start << " s";
    if (folder == "tiles") tiled.insert(tiled.end(), samples.begin(), samples.end());
  }
  EXPECT_EQ(tiled, all) << "the tiles' sound, one after the other, is the whole";
  EXPECT_EQ(names_in(dir / "tiles"), names_in(dir / "whole"));
  for (const std::string& name : names_in(dir / "tiles")) {
    EXPECT_EQ(read_text(dir / "tiles" / name), read_text(dir / "whole" / name)) << name;
  }
  std::vector<std::string> middle;
  for (int n = 11; n < 25; ++n) middle.push_back(frame_name(n));
  ASSERT_EQ(names_in(dir / "middle"), middle);
  for (const std::string& name : middle) {
    EXPECT_EQ(read_text(dir / "middle" / name), read_text(dir / "whole" / name)) << name;
  }
}

// Each supersampled pixel is the mean of its 2 x 2 block in the picture drawn at twice
// the size, channel by channel, halves rounded up.
TEST_F(Capture, SupersampledFrameIsTheBlockMeansOfTheLargerPicture) {
  const Outcome large = run_capture({"--start", "3", "--seconds", "0.2", "--fps", "10", "--scale",
                                     "2", "--frames", (dir / "large").string()},
                                    {}, dir);
  ASSERT_EQ(large.status, 0) << large.err;
  const Outcome smooth = run_capture({"--start", "3", "--seconds", "0.2", "--fps", "10",
                                      "--supersample", "2", "--frames", (dir / "smooth").string()},
                                     {}, dir);
  ASSERT_EQ(smooth.status, 0) << smooth.err;
  for (const int n : {30, 31}) {
    int w = 0;
    int h = 0;
    const std::vector<std::uint8_t> big = read_png(dir / "large" / frame_name(n), w, h);
    ASSERT_EQ(w, 2 * width);
    const std::vector<std::uint8_t> small = read_png(dir / "smooth" / frame_name(n), w, h);
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    int differing = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int k = 0; k < 3; ++k) {
          int sum = 0;
          for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
              sum += big[static_cast<std::size_t>(((2 * y + dy) * 2 * width + 2 * x + dx) * 3 + k)];
            }
          }
          differing += small[static_cast<std::size_t>((y * width + x) * 3 + k)] != (sum + 2) / 4;
        }
      }
    }
    EXPECT_EQ(differing, 0) << "frame " << n;
  }
}

// ---- the captured frame against the live program's

struct LiveFrame {
  int fps;
  int frame;  // chosen so that floor(n x 1000 / F) matters and the swarms have moved
};

class CaptureMatchesLive : public Capture, public ::testing::WithParamInterface<LiveFrame> {};

TEST_P(CaptureMatchesLive, FrameEqualsTheLiveProgramsPixelForPixel) {
  if (std::string(SWARMSONG_TESTHOOKS).empty()) GTEST_SKIP() << "built without the test hooks";
  const LiveFrame c = GetParam();
  const fs::path dump = dir / "live.rgba";
  // The hooks go into the program alone, not into the X server or the script.
  const Outcome live =
      run({SWARMSONG_WITH_XVFB, "--", "/usr/bin/env",
           std::string("LD_PRELOAD=") + SWARMSONG_TESTHOOKS, SWARMSONG_PROGRAM},
          {"SDL_AUDIODRIVER=dummy", "SWARMSONG_HOOK_FPS=" + std::to_string(c.fps),
           "SWARMSONG_HOOK_FRAME=" + std::to_string(c.frame),
           "SWARMSONG_HOOK_FRAME_FILE=" + dump.string(), "SWARMSONG_HOOK_EXIT_AFTER_FRAME=1"},
          dir);
  ASSERT_EQ(live.status, 0) << live.err;
  const std::string rgba = read_text(dump);
  ASSERT_EQ(rgba.size(), std::size_t{width * height * 4});

  // Just long enough to hold frame c.frame.
  const double s = (c.frame + 1.0) / c.fps;
  const Outcome cap = run_capture({"--seconds", std::to_string(s), "--fps",
                                   std::to_string(c.fps), "--frames", (dir / "f").string()},
                                  {}, dir);
  ASSERT_EQ(cap.status, 0) << cap.err;
  int w = 0;
  int h = 0;
  const auto rgb = read_png(dir / "f" / frame_name(c.frame), w, h);
  ASSERT_EQ(rgb.size(), std::size_t{width * height * 3});

  // The live dump is bottom row first; alpha is not part of the picture.
  int differing = 0;
  int largest = 0;
  int first_x = -1;
  int first_y = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < 3; ++k) {
        const int a = static_cast<std::uint8_t>(rgba[((height - 1 - y) * width + x) * 4 + k]);
        const int b = rgb[static_cast<std::size_t>((y * width + x) * 3 + k)];
        if (a == b) continue;
        if (differing++ == 0) {
          first_x = x;
          first_y = y;
        }
        largest = std::max(largest, std::abs(a - b));
      }
    }
  }
  EXPECT_EQ(differing, 0) << "channel values differ, by up to " << largest
                          << "; the first at x " << first_x << ", y " << first_y
                          << " from the top";
}

INSTANTIATE_TEST_SUITE_P(Frames, CaptureMatchesLive,
                         ::testing::Values(LiveFrame{7, 20},    // elapsed 2857 ms: floor, not round
                                           LiveFrame{60, 90}),  // 1.5 s of smoothing at the default rate
                         [](const auto& param_info) {
                           return "fps" + std::to_string(param_info.param.fps) + "_frame" +
                                  std::to_string(param_info.param.frame);
                         });

// ---- videos, as ffprobe reads them back

struct Video {
  const char* name;
  const char* scale;
  const char* video_codec;
  const char* pixel_format;
  const char* audio_codec;
  const char* size;  // width x height
};

class CaptureVideo : public Capture, public ::testing::WithParamInterface<Video> {};

// ffprobe's key=value lines for the streams and the container.
std::map<std::string, std::string> probe(const fs::path& file, const char* stream,
                                         const fs::path& scratch) {
  const Outcome o = run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams",
                         stream, "-show_entries",
                         "stream=codec_name,pix_fmt,width,height,nb_read_frames,sample_rate,"
                         "channels:format=duration",
                         "-of", "default=noprint_wrappers=1", file.string()},
                        {}, scratch);
  EXPECT_EQ(o.status, 0) << o.err;
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < o.out.size()) {
    const std::size_t end = o.out.find('\n', start);
    const std::string line = o.out.substr(start, end - start);
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

TEST_P(CaptureVideo, FfprobeConfirmsLengthSizeAndCodecs) {
  const Video v = GetParam();
  const fs::path file = dir / v.name;
  const Outcome o = run_capture({"-o", file.string(), "--seconds", "2", "--fps", "10",
                                 "--scale", v.scale}, {}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(names_in(dir), std::vector<std::string>{v.name}) << "temporary files left behind";

  auto video = probe(file, "v", dir);
  EXPECT_EQ(video["codec_name"], v.video_codec);
  EXPECT_EQ(video["pix_fmt"], v.pixel_format);
  EXPECT_EQ(video["width"] + "x" + video["height"], v.size);
  EXPECT_EQ(video["nb_read_frames"], "20");
  EXPECT_NEAR(std::stod(video["duration"]), 2.0, 0.05);
  auto audio = probe(file, "a", dir);
  EXPECT_EQ(audio["codec_name"], v.audio_codec);
  EXPECT_EQ(audio["sample_rate"], "22050");
  EXPECT_EQ(audio["channels"], "1");
}

INSTANTIATE_TEST_SUITE_P(Containers, CaptureVideo,
                         ::testing::Values(Video{"out.mp4", "1", "h264", "yuv420p", "aac", "640x480"},
                                           Video{"out.mkv", "2", "ffv1", "bgr0", "flac", "1280x960"}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.name).substr(4);
                         });

// A video's bytes follow the span, the options and the build, never the machine: drawn
// and encoded on one core or on all of them, by one context or five, with x264's plain C
// code or its CPU's own (x264 is told asm=0 by a wrapper standing in for ffmpeg), the
// file is the same.
TEST_F(Capture, VideoBytesDoNotDependOnCoresOrCpuPaths) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  {
    std::ofstream wrapper(bin / "ffmpeg");
    wrapper << "#!/bin/bash\nargs=()\nfor a in \"$@\"; do\n"
               "  case $a in threads=*) a=$a:asm=0 ;; esac\n  args+=(\"$a\")\ndone\n"
               "exec /usr/bin/ffmpeg \"${args[@]}\"\n";
  }
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const std::vector<std::string> span = {"--start", "7", "--seconds", "2.5", "--fps", "12"};
  for (const char* extension : {".mp4", ".mkv"}) {
    const auto capture = [&](const std::string& name, std::vector<std::string> argv,
                             const std::vector<std::string>& environment,
                             const std::vector<std::string>& more = {}) {
      argv.insert(argv.end(), {SWARMSONG_CAPTURE, "-o", (dir / (name + extension)).string()});
      argv.insert(argv.end(), span.begin(), span.end());
      argv.insert(argv.end(), more.begin(), more.end());
      const Outcome o = run(argv, environment, dir);
      EXPECT_EQ(o.status, 0) << name << extension << ": " << o.err;
      return read_text(dir / (name + extension));
    };
    const std::string all_cores = capture("all", {}, {});
    EXPECT_FALSE(all_cores.empty());
    EXPECT_TRUE(capture("one", {"/usr/bin/taskset", "-c", "0"}, {}, {"--jobs", "1"}) == all_cores)
        << extension << ": one core and all cores give different files";
    EXPECT_TRUE(capture("jobs", {}, {}, {"--jobs", "5"}) == all_cores)
        << extension << ": --jobs 5 gives another file";
    if (std::string(extension) == ".mp4") {
      EXPECT_TRUE(capture("plain", {}, {"PATH=" + bin.string() + ":/usr/bin:/bin"}) == all_cores)
          << "x264's plain C code and its CPU's own give different files";
    }
  }
}

// The video holds the same frames as the PNGs of the same run, in the same order, however
// many contexts drew them: a delivery out of order shows here and nowhere else.
TEST_F(Capture, LosslessVideoHoldsThePngFramesInOrder) {
  const Outcome o = run_capture({"-o", (dir / "v.mkv").string(), "--frames", (dir / "f").string(),
                                 "--seconds", "2", "--fps", "10", "--jobs", "3"},
                                {}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string video = decode_video(dir / "v.mkv", dir);
  constexpr std::size_t frame_bytes = std::size_t{width} * height * 3;
  ASSERT_EQ(video.size(), 20 * frame_bytes);
  for (int n = 0; n < 20; ++n) {
    int w = 0;
    int h = 0;
    const std::vector<std::uint8_t> png = read_png(dir / "f" / frame_name(n), w, h);
    ASSERT_EQ(png.size(), frame_bytes);
    EXPECT_TRUE(std::equal(png.begin(), png.end(),
                           reinterpret_cast<const std::uint8_t*>(video.data()) + n * frame_bytes))
        << "video frame " << n << " is not PNG frame " << n;
  }
}

// An MP4's picture, decoded, is the drawn picture within what 4:2:0 H.264 loses: the
// right way up, the colours in their places. Its frames are converted here, not by ffmpeg.
TEST_F(Capture, Mp4PictureIsTheDrawnPictureWithinCompressionLoss) {
  const Outcome o = run_capture({"-o", (dir / "v.mp4").string(), "--frames", (dir / "f").string(),
                                 "--start", "10", "--seconds", "0.5", "--fps", "10"},
                                {}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string video = decode_video(dir / "v.mp4", dir);
  constexpr std::size_t frame_bytes = std::size_t{width} * height * 3;
  ASSERT_EQ(video.size(), 5 * frame_bytes);
  int w = 0;
  int h = 0;
  const std::vector<std::uint8_t> drawn = read_png(dir / "f" / frame_name(104), w, h);
  ASSERT_EQ(drawn.size(), frame_bytes);
  // Mean absolute difference per channel, against the picture and against it upside down.
  double upright = 0;
  double flipped = 0;
  std::array<double, 3> channel{};
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < std::size_t{width} * 3; ++i) {
      const int v = static_cast<std::uint8_t>(video[4 * frame_bytes + y * width * 3 + i]);
      const int d = std::abs(v - drawn[y * width * 3 + i]);
      upright += d;
      channel[i % 3] += d;
      flipped += std::abs(v - drawn[(height - 1 - y) * width * 3 + i]);
    }
  }
  const double pixels = double{width} * height;
  EXPECT_LT(upright / (3 * pixels), 4.0) << "levels off on average";
  for (int k = 0; k < 3; ++k) EXPECT_LT(channel[k] / pixels, 6.0) << "channel " << k;
  EXPECT_GT(flipped, 2 * upright) << "the picture should not match upside down as well";
}

// ---- failures: status, one line naming the cause, nothing under the final name

struct FailureCase {
  const char* name;
  std::vector<std::string> options;  // "@" stands for the test's folder
  std::vector<std::string> environment;
  int status;
  const char* message;      // a part of stderr's first line
  const char* final_name;   // must not exist afterwards (relative to the folder), or ""
  const char* setup;        // "": nothing; "blocker": frames/frame_000005.png is a folder
};

const std::vector<FailureCase>& failure_cases() {
  static const std::vector<FailureCase> cases = {
      {"no_output", {"--seconds", "1"}, {}, 2, "no output", "", ""},
      {"unknown_option", {"--wav", "@/a.wav", "--colour"}, {}, 2, "not expected: --colour", "a.wav", ""},
      {"missing_value", {"--wav"}, {}, 2, "--wav: 1 required FILE missing", "", ""},
      {"empty_name", {"--wav", ""}, {}, 2, "--wav: wants a name", "", ""},
      {"fps_zero", {"--wav", "@/a.wav", "--fps", "0"}, {}, 2, "--fps", "a.wav", ""},
      {"fps_too_high", {"--wav", "@/a.wav", "--fps", "241"}, {}, 2, "--fps", "a.wav", ""},
      {"fps_fraction", {"--wav", "@/a.wav", "--fps", "29.97"}, {}, 2, "--fps", "a.wav", ""},
      {"fps_hexadecimal", {"--wav", "@/a.wav", "--fps", "0x10"}, {}, 2,
       "--fps: wants a whole number from 1 to 240, not '0x10'", "a.wav", ""},
      {"jobs_leading_space", {"--wav", "@/a.wav", "--jobs", " 2"}, {}, 2, "--jobs", "a.wav", ""},
      {"scale_too_large", {"--wav", "@/a.wav", "--scale", "9"}, {}, 2, "--scale", "a.wav", ""},
      {"start_negative", {"--wav", "@/a.wav", "--start", "-1"}, {}, 2, "--start", "a.wav", ""},
      {"start_past_a_day", {"--wav", "@/a.wav", "--start", "86401"}, {}, 2,
       "--start: wants a decimal of up to 9 places from 0 to 86400", "a.wav", ""},
      {"supersample_zero", {"--wav", "@/a.wav", "--supersample", "0"}, {}, 2, "--supersample", "a.wav", ""},
      {"supersample_five", {"--wav", "@/a.wav", "--supersample", "5"}, {}, 2,
       "--supersample: wants a whole number from 1 to 4", "a.wav", ""},
      {"drawn_too_large", {"--wav", "@/a.wav", "--scale", "8", "--supersample", "3"}, {}, 2,
       "--scale x --supersample is at most 16", "a.wav", ""},
      {"seconds_negative", {"--wav", "@/a.wav", "--seconds", "-1"}, {}, 2, "--seconds", "a.wav", ""},
      {"seconds_not_a_number", {"--wav", "@/a.wav", "--seconds", "ten"}, {}, 2, "--seconds", "a.wav", ""},
      {"seconds_hexadecimal", {"--wav", "@/a.wav", "--seconds", "0x10"}, {}, 2, "--seconds", "a.wav", ""},
      {"seconds_exponent", {"--wav", "@/a.wav", "--seconds", "1e3"}, {}, 2, "--seconds", "a.wav", ""},
      {"seconds_too_long", {"--wav", "@/a.wav", "--seconds", "86400.5"}, {}, 2,
       "at most 86400, not '86400.5'", "a.wav", ""},
      {"seconds_too_short", {"-o", "@/v.mp4", "--seconds", "0.001"}, {}, 2, "too short", "v.mp4", ""},
      {"wav_folder_missing", {"--wav", "@/none/a.wav", "--seconds", "1"}, {}, 1,
       "cannot write", "none", ""},
      {"video_folder_missing", {"-o", "@/none/v.mp4", "--seconds", "1"}, {}, 1,
       "cannot write", "none", ""},
      {"ffmpeg_missing", {"-o", "@/v.mp4", "--wav", "@/a.wav", "--seconds", "1"},
       {"PATH=/nonexistent"}, 1, "ffmpeg not found", "v.mp4", ""},
      {"ffmpeg_refuses", {"-o", "@/v.unknown", "--wav", "@/a.wav", "--seconds", "1"}, {}, 1,
       "ffmpeg failed", "v.unknown", ""},
      {"egl_missing_video", {"-o", "@/v.mp4", "--seconds", "1"},
       {"__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json"}, 1, "EGL unavailable", "v.mp4", ""},
      {"egl_missing_frames", {"--frames", "@/frames", "--seconds", "1"},
       {"__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json"}, 1, "EGL unavailable", "frames", ""},
      {"frames_folder_is_a_file", {"--frames", "@/a.wav", "--seconds", "1"}, {}, 1,
       "cannot make the frames folder", "", "file"},
      {"frame_cannot_be_written", {"--frames", "@/frames", "--seconds", "1", "--fps", "10"}, {}, 1,
       "frame_000005.png: Is a directory (5 frames written to", "", "blocker"},
  };
  return cases;
}

class CaptureFails : public Capture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CaptureFails, WithStatusAndOneLineAndNothingLeft) {
  const FailureCase& c = GetParam();
  if (std::string(c.setup) == "blocker") fs::create_directories(dir / "frames" / frame_name(5));
  if (std::string(c.setup) == "file") std::ofstream(dir / "a.wav") << "in the way";
  const auto before = names_in(dir);

  std::vector<std::string> options;
  for (const std::string& o : c.options) {
    options.push_back(o.rfind('@', 0) == 0 ? dir.string() + o.substr(1) : o);
  }
  const Outcome o = run_capture(options, c.environment, dir);
  EXPECT_EQ(o.status, c.status) << o.err;
  const std::string first_line = o.err.substr(0, o.err.find('\n'));
  EXPECT_EQ(first_line.rfind("swarmsong-capture: ", 0), 0u) << o.err;
  EXPECT_NE(first_line.find(c.message), std::string::npos) << o.err;
  EXPECT_EQ(first_line.find(".swarmsong-"), std::string::npos)
      << "the message should name the user's file, not the temporary one";
  EXPECT_EQ(o.err, first_line + "\n") << "more than one line";
  if (*c.final_name != '\0') {
    EXPECT_FALSE(fs::exists(dir / c.final_name)) << c.final_name;
  }
  // No temporary file survives, and nothing new appears beside the outputs.
  EXPECT_EQ(names_in(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureFails, ::testing::ValuesIn(failure_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Capture, HelpDescribesTheSceneClockAndTheLimits) {
  const Outcome o = run_capture({"--help"}, {}, dir);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  for (const char* part : {"floor(n x 1000 / F)", "round(S x F)", "from 1 to 240", "from 1 to 8",
                           "from 1 to 16", "from 1 to 4", "at most 86400"}) {
    EXPECT_NE(o.out.find(part), std::string::npos) << part << " in\n" << o.out;
  }
  const Outcome version = run_capture({"--version"}, {}, dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("swarmsong-capture ", 0), 0u) << version.out;
}

}  // namespace
