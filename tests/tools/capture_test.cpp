// swarmsong-capture run as people run it: exact lengths, samples that match the
// reference, repeatable files, frames equal to the live program's, videos that ffprobe
// reads back, and failures that say why and leave nothing under the final name.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "reference.hpp"
#include "synth/synth.hpp"

namespace {

using namespace capture_test;

// The options for a frame size: --size WxH, or --scale N for a lone number.
std::vector<std::string> size_options(const std::string& size) {
  return {size.find('x') == std::string::npos ? "--scale" : "--size", size};
}

// ---- a short capture: lengths, samples, repeatability

TEST_F(Capture, ShortCaptureHasExactLengthsReferenceSamplesAndRepeats) {
  // Drawn on one context, then on two: the files must not depend on how the
  // frames were shared out.
  const Outcome first = run_capture({"--seconds", "2", "--fps", "10", "--frames",
                                     (dir / "a").string(), "--wav", (dir / "a.wav").string(),
                                     "--jobs", "1"}, {}, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  // Progress belongs on a terminal only; the end is told wherever stderr goes.
  EXPECT_EQ(first.err, "swarmsong-capture: wrote " + (dir / "a.wav").string() + " and 20 frames in " +
                           (dir / "a").string() + " (2 s, 640 x 480 at 10 fps)\n");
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

// ---- frames of any size: the picture drawn directly into its place, on black

// A frame of --size W x H holds, at its place, the very picture drawn alone at the size
// it is given there, and exact black around it: not a smaller picture scaled up, not
// shifted or stretched, its bars untouched by the drawing or the supersampling.
struct Framed {
  const char* name;
  std::vector<std::string> framed;
  std::vector<std::string> alone;  // the picture drawn at its size in the frame
  int left;  // the picture's place, from the top-left corner
  int top;
};

class CaptureFramed : public Capture, public ::testing::WithParamInterface<Framed> {};

TEST_P(CaptureFramed, HoldsThePictureDrawnAtItsSizeOnExactBlack) {
  const Framed c = GetParam();
  const auto frame_of = [&](const std::string& folder, const std::vector<std::string>& size,
                            int& w, int& h) {
    std::vector<std::string> options = {"--start", "10", "--seconds", "0.1", "--fps", "10",
                                        "--frames", (dir / folder).string()};
    options.insert(options.end(), size.begin(), size.end());
    const Outcome o = run_capture(options, {}, dir);
    EXPECT_EQ(o.status, 0) << o.err;
    return read_png(dir / folder / frame_name(100), w, h);
  };
  int w = 0;
  int h = 0;
  const std::vector<std::uint8_t> frame = frame_of("framed", c.framed, w, h);
  int pw = 0;
  int ph = 0;
  const std::vector<std::uint8_t> picture = frame_of("alone", c.alone, pw, ph);
  ASSERT_FALSE(frame.empty());
  ASSERT_FALSE(picture.empty());
  ASSERT_TRUE(c.left + pw <= w && c.top + ph <= h) << pw << "x" << ph << " in " << w << "x" << h;
  EXPECT_NE(*std::max_element(picture.begin(), picture.end()), 0) << "nothing drawn";
  int picture_differs = 0;
  int bars_lit = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool inside = x >= c.left && x < c.left + pw && y >= c.top && y < c.top + ph;
      for (int k = 0; k < 3; ++k) {
        const std::uint8_t got = frame[static_cast<std::size_t>((y * w + x) * 3 + k)];
        if (!inside) {
          bars_lit += got != 0;
        } else {
          const auto at = static_cast<std::size_t>(((y - c.top) * pw + x - c.left) * 3 + k);
          picture_differs += got != picture[at];
        }
      }
    }
  }
  EXPECT_EQ(picture_differs, 0) << "channel values of the picture differ from it drawn alone";
  EXPECT_EQ(bars_lit, 0) << "channel values around the picture are not black";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CaptureFramed,
    ::testing::Values(
        Framed{"same_as_scale", {"--size", "1280x960"}, {"--scale", "2"}, 0, 0},
        Framed{"wide", {"--size", "1920x1080"}, {"--size", "1440x1080"}, 240, 0},
        // The margin of 1110 rows is shared 556 above and 554 below, on even rows.
        Framed{"upright", {"--size", "1080x1920"}, {"--size", "1080x810"}, 0, 556},
        // A margin of 342 columns: 170 at the left and 172 at the right.
        Framed{"wide_odd_half", {"--size", "1366x768"}, {"--size", "1024x768"}, 170, 0},
        Framed{"supersampled", {"--size", "1920x1080", "--supersample", "2"},
               {"--size", "1440x1080", "--supersample", "2"}, 240, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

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
  const char* size;  // --scale N, or --size WxH
  const char* video_codec;
  const char* pixel_format;
  const char* audio_codec;
  const char* frame;  // width x height as ffprobe reads it
  const char* colour;  // matrix, primaries, transfer and range as ffprobe names them, or ""
  const char* audio_rate;  // --audio-rate, or "" for the default
  const char* sound;       // sample rate and channels
  // The H.264 encoding: its options, and what the stream must show of it, as x264
  // records its own settings in the stream, and as ffprobe decodes it.
  std::vector<std::string> encoding = {};
  const char* x264_settings = "";  // each must be in x264's record
  const char* profile = "";
  const char* key_frames = "";     // the frames that are key frames
  int most_b_frames = -1;          // in a row, at most and at least once
};

class CaptureVideo : public Capture, public ::testing::WithParamInterface<Video> {};

// ffprobe's key=value lines for the streams and the container.
std::map<std::string, std::string> probe(const fs::path& file, const char* stream,
                                         const fs::path& scratch) {
  const Outcome o = run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams",
                         stream, "-show_entries",
                         "stream=codec_name,pix_fmt,width,height,nb_read_frames,sample_rate,"
                         "channels,color_space,color_primaries,color_transfer,color_range,profile:format=duration",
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

// The top-level boxes of an MP4 or MOV file, type and bytes, in order.
std::vector<std::pair<std::string, std::string>> top_level_boxes(const std::string& file) {
  std::vector<std::pair<std::string, std::string>> boxes;
  for (std::size_t at = 0; at + 8 <= file.size();) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) size = size << 8 | static_cast<std::uint8_t>(file[at + i]);
    std::size_t header = 8;
    if (size == 1 && at + 16 <= file.size()) {
      size = 0;
      for (std::size_t i = 8; i < 16; ++i) size = size << 8 | static_cast<std::uint8_t>(file[at + i]);
      header = 16;
    }
    if (size == 0) size = file.size() - at;
    if (size < header || size > file.size() - at) break;
    boxes.emplace_back(file.substr(at + 4, 4), file.substr(at, size));
    at += size;
  }
  return boxes;
}

TEST_P(CaptureVideo, FfprobeConfirmsLengthSizeAndCodecs) {
  const Video v = GetParam();
  const fs::path file = dir / v.name;
  std::vector<std::string> options = {"-o", file.string(), "--seconds", "2", "--fps", "10"};
  const std::vector<std::string> size = size_options(v.size);
  options.insert(options.end(), size.begin(), size.end());
  if (*v.audio_rate != '\0') options.insert(options.end(), {"--audio-rate", v.audio_rate});
  options.insert(options.end(), v.encoding.begin(), v.encoding.end());
  const Outcome o = run_capture(options, {}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(names_in(dir), std::vector<std::string>{v.name}) << "temporary files left behind";

  auto video = probe(file, "v", dir);
  EXPECT_EQ(video["codec_name"], v.video_codec);
  EXPECT_EQ(video["pix_fmt"], v.pixel_format);
  EXPECT_EQ(video["width"] + "x" + video["height"], v.frame);
  EXPECT_EQ(video["nb_read_frames"], "20");
  if (*v.colour != '\0') {
    EXPECT_EQ(video["color_space"] + " " + video["color_primaries"] + " " + video["color_transfer"] +
                  " " + video["color_range"],
              v.colour);
  }
  EXPECT_NEAR(std::stod(video["duration"]), 2.0, 0.05);
  if (std::string(v.video_codec) == "h264") {
    // The index before the data, for a player that starts at once; no edit lists.
    std::string order;
    std::string moov;
    for (const auto& [type, bytes] : top_level_boxes(read_text(file))) {
      order += (order.empty() ? "" : " ") + type;
      if (type == "moov") moov = bytes;
    }
    EXPECT_EQ(order.substr(0, 10), "ftyp moov ") << order;
    EXPECT_NE(order.find("mdat"), std::string::npos) << order;
    EXPECT_EQ(moov.find("elst"), std::string::npos) << "an edit list";
  }
  auto audio = probe(file, "a", dir);
  EXPECT_EQ(audio["codec_name"], v.audio_codec);
  EXPECT_EQ(audio["sample_rate"] + " " + audio["channels"], v.sound);
  if (*v.profile != '\0') {
    EXPECT_EQ(video["profile"], v.profile);
  }
  if (*v.x264_settings != '\0') {
    // x264 writes its settings, "... options: cabac=1 ref=3 ...", into the stream; each
    // segment carries the same.
    const std::string bytes = read_text(file);
    const std::size_t at = bytes.find(" options: ");
    ASSERT_NE(at, std::string::npos) << "no x264 settings in the stream";
    const std::string settings = " " + bytes.substr(at + 10, bytes.find('\0', at) - at - 10) + " ";
    std::istringstream wanted(v.x264_settings);
    for (std::string setting; wanted >> setting;) {
      EXPECT_NE(settings.find(" " + setting + " "), std::string::npos) << setting << " not in" << settings;
    }
  }
  if (*v.key_frames != '\0') {
    const Outcome frames = run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                                "-show_entries", "frame=key_frame,pict_type", "-of", "csv=p=0",
                                file.string()},
                               {}, dir);
    ASSERT_EQ(frames.status, 0) << frames.err;
    std::string keys;
    std::string types;
    std::istringstream lines(frames.out);
    // A line a frame, "KEY,TYPE"; a key frame's line may have an empty one after it.
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(',') == std::string::npos) continue;
      if (line.rfind("1,", 0) == 0) keys += (keys.empty() ? "" : " ") + std::to_string(n);
      types += line.substr(line.find(',') + 1, 1);
      ++n;
    }
    EXPECT_EQ(keys, v.key_frames) << types;
    std::size_t most = 0;
    for (std::size_t run = 0, i = 0; i < types.size(); ++i) {
      run = types[i] == 'B' ? run + 1 : 0;
      most = std::max(most, run);
    }
    EXPECT_EQ(most, static_cast<std::size_t>(v.most_b_frames)) << types;
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, CaptureVideo,
                         ::testing::Values(Video{"sd.mp4", "1", "h264", "yuv420p", "aac", "640x480",
                                                 "smpte170m smpte170m smpte170m tv", "", "48000 2"},
                                           Video{"hd.mp4", "2", "h264", "yuv420p", "aac", "1280x960",
                                                 "bt709 bt709 bt709 tv", "", "48000 2"},
                                           Video{"sd.mov", "1", "h264", "yuv420p", "aac", "640x480",
                                                 "smpte170m smpte170m smpte170m tv", "22050", "22050 2"},
                                           Video{"sd.m4v", "1", "h264", "yuv420p", "aac", "640x480",
                                                 "smpte170m smpte170m smpte170m tv", "44100", "44100 2"},
                                           Video{"hd.mkv", "2", "ffv1", "bgr0", "flac", "1280x960", "",
                                                 "", "22050 1"},
                                           // Frames of any even size: 16:9, upright 9:16, 4:3 at
                                           // no multiple of 640 x 480, and the smallest.
                                           Video{"wide.mp4", "1920x1080", "h264", "yuv420p", "aac",
                                                 "1920x1080", "bt709 bt709 bt709 tv", "", "48000 2"},
                                           Video{"upright.mov", "1080x1920", "h264", "yuv420p", "aac",
                                                 "1080x1920", "bt709 bt709 bt709 tv", "", "48000 2"},
                                           Video{"svga.m4v", "800x600", "h264", "yuv420p", "aac", "800x600",
                                                 "smpte170m smpte170m smpte170m tv", "", "48000 2"},
                                           Video{"smallest.mp4", "8x6", "h264", "yuv420p", "aac", "8x6",
                                                 "smpte170m smpte170m smpte170m tv", "", "48000 2"},
                                           Video{"smallest.mkv", "8x6", "ffv1", "bgr0", "flac", "8x6", "",
                                                 "", "22050 1"},
                                           // Today's encoding by name, and at another quality.
                                           Video{"sd_standard.mp4", "1", "h264", "yuv420p", "aac", "640x480",
                                                 "smpte170m smpte170m smpte170m tv", "", "48000 2",
                                                 {"--quality", "standard"},
                                                 "rc=crf crf=23.0 keyint=250", "High", "0 10", 3},
                                           Video{"sd_crf.mp4", "1", "h264", "yuv420p", "aac", "640x480",
                                                 "smpte170m smpte170m smpte170m tv", "", "48000 2",
                                                 {"--crf", "18"}, "rc=crf crf=18.0", "High", "", -1},
                                           // The video sites' upload settings: a key frame every
                                           // half second (10 fps: every 5 frames), closed, two
                                           // B-frames, CABAC, and the bit rate for 640 x 480 at
                                           // 10 fps: 2569 kbit/s at 60 fps x 40 / 90.
                                           Video{"sd_upload.mov", "1", "h264", "yuv420p", "aac", "640x480",
                                                 "smpte170m smpte170m smpte170m tv", "", "48000 2",
                                                 {"--quality", "upload"},
                                                 "cabac=1 bframes=2 keyint=5 scenecut=0 open_gop=0 rc=abr bitrate=1141",
                                                 "High", "0 5 10 15", 2}),
                         [](const auto& param_info) {
                           std::string name = param_info.param.name;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// The index is moved to the front by a second pass of ffmpeg that opens the file again
// by the name it was given: /dev/fd/4 for an unnamed file, a hidden name beside the final
// one where the filesystem has no unnamed files. Both make the same file, and the hidden
// name leaves nothing behind.
TEST_F(Capture, Mp4UnderAHiddenNameIsTheSameFileWithItsIndexFirst) {
  const std::vector<std::string> span = {"--start", "4", "--seconds", "1.5", "--fps", "10"};
  std::vector<std::string> unnamed = {"-o", (dir / "unnamed.mp4").string()};
  unnamed.insert(unnamed.end(), span.begin(), span.end());
  const Outcome first = run_capture(unnamed, {}, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  std::vector<std::string> hidden = {"-o", (dir / "hidden.mp4").string()};
  hidden.insert(hidden.end(), span.begin(), span.end());
  const Outcome second =
      run_capture(hidden, {std::string("LD_PRELOAD=") + SWARMSONG_NO_UNNAMED_FILES}, dir);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"hidden.mp4", "unnamed.mp4"}));
  const std::string file = read_text(dir / "hidden.mp4");
  EXPECT_TRUE(file == read_text(dir / "unnamed.mp4")) << "the two ways make different files";
  std::string order;
  for (const auto& box : top_level_boxes(file)) order += box.first + " ";
  EXPECT_EQ(order.substr(0, 10), "ftyp moov ") << order;
}

// A video's bytes follow the span, the options and the build, never the machine: drawn
// and encoded on one core or on all of them, by one context or five, with x264's plain C
// code or its CPU's own (x264 is told asm=0 by a wrapper standing in for ffmpeg), the
// file is the same, at every encoding.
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
  struct Kind {
    const char* extension;
    std::vector<std::string> encoding;
  };
  for (const Kind& kind : {Kind{".mp4", {}}, Kind{".mkv", {}}, Kind{".mp4", {"--quality", "upload"}}}) {
    const std::string extension = (kind.encoding.empty() ? "" : "-upload") + std::string(kind.extension);
    const auto capture = [&](const std::string& name, std::vector<std::string> argv,
                             const std::vector<std::string>& environment,
                             const std::vector<std::string>& more = {}) {
      argv.insert(argv.end(), {SWARMSONG_CAPTURE, "-o", (dir / (name + extension)).string()});
      argv.insert(argv.end(), span.begin(), span.end());
      argv.insert(argv.end(), kind.encoding.begin(), kind.encoding.end());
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
    if (std::string(kind.extension) == ".mp4") {
      EXPECT_TRUE(capture("plain", {}, {"PATH=" + bin.string() + ":/usr/bin:/bin"}) == all_cores)
          << extension << ": x264's plain C code and its CPU's own give different files";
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

// An MP4's picture, decoded by ffmpeg as its tags say (matrix and range), is the drawn
// picture within what 4:2:0 H.264 loses: the right way up, the colours in their places,
// converted with the matrix the tags name, at the small size (BT.601) and at HD ones
// (BT.709), one of them the picture between black bars. Compression moves single pixels a
// long way at sharp edges; a wrong matrix or range moves whole areas a little: so the mean
// difference per channel stays under 4 levels of 255 (2 for the whole picture) and no
// 16 x 16 block's mean, channel by channel, is more than 8 levels off. Measured: means
// 1.5, 0.9 and 0.8, worst blocks 4.3, 4.3 and 5.5; the HD video decoded as BT.601 has a
// block 13.7 off.
struct Decoded {
  const char* size;  // --scale N, or --size WxH
  int width;
  int height;
};

class CaptureMp4Picture : public Capture, public ::testing::WithParamInterface<Decoded> {};

TEST_P(CaptureMp4Picture, IsTheDrawnPictureWithinCompressionLossDecodedAsTagged) {
  const Decoded c = GetParam();
  std::vector<std::string> options = {"-o", (dir / "v.mp4").string(), "--frames", (dir / "f").string(),
                                      "--start", "10", "--seconds", "0.5", "--fps", "10"};
  const std::vector<std::string> size = size_options(c.size);
  options.insert(options.end(), size.begin(), size.end());
  const Outcome o = run_capture(options, {}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  const fs::path raw = dir / "decoded.rgb";
  // The matrix and range are taken from the frames' tags, not assumed from the size.
  const Outcome decoded =
      run({"/usr/bin/ffmpeg", "-v", "error", "-i", (dir / "v.mp4").string(), "-vf",
           "scale=in_color_matrix=auto:in_range=auto:out_range=full", "-f", "rawvideo", "-pix_fmt",
           "rgb24", raw.string()},
          {}, dir);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const std::string video = read_text(raw);
  const std::size_t w = static_cast<std::size_t>(c.width);
  const std::size_t h = static_cast<std::size_t>(c.height);
  const std::size_t frame_bytes = w * h * 3;
  ASSERT_EQ(video.size(), 5 * frame_bytes);
  int png_w = 0;
  int png_h = 0;
  const std::vector<std::uint8_t> drawn = read_png(dir / "f" / frame_name(104), png_w, png_h);
  ASSERT_EQ(drawn.size(), frame_bytes);
  const auto decoded_at = [&](std::size_t y, std::size_t i) {
    return static_cast<int>(static_cast<std::uint8_t>(video[4 * frame_bytes + y * w * 3 + i]));
  };
  double upright = 0;
  double flipped = 0;
  std::array<double, 3> channel{};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t i = 0; i < w * 3; ++i) {
      const int d = std::abs(decoded_at(y, i) - drawn[y * w * 3 + i]);
      upright += d;
      channel[i % 3] += d;
      flipped += std::abs(decoded_at(y, i) - drawn[(h - 1 - y) * w * 3 + i]);
    }
  }
  constexpr std::size_t block = 16;
  double worst_block = 0;
  for (std::size_t by = 0; by < h; by += block) {
    for (std::size_t bx = 0; bx < w; bx += block) {
      for (std::size_t k = 0; k < 3; ++k) {
        double sum = 0;
        for (std::size_t y = by; y < by + block; ++y) {
          for (std::size_t x = bx; x < bx + block; ++x) {
            sum += decoded_at(y, x * 3 + k) - drawn[(y * w + x) * 3 + k];
          }
        }
        worst_block = std::max(worst_block, std::fabs(sum) / (block * block));
      }
    }
  }
  const double pixels = static_cast<double>(w * h);
  std::cout << c.size << ": mean " << upright / (3 * pixels) << ", channels "
            << channel[0] / pixels << " " << channel[1] / pixels << " " << channel[2] / pixels
            << ", worst 16 x 16 block " << worst_block << "\n";
  EXPECT_LT(upright / (3 * pixels), 2.0) << "levels off on average";
  for (int k = 0; k < 3; ++k) EXPECT_LT(channel[k] / pixels, 4.0) << "channel " << k;
  EXPECT_LT(worst_block, 8.0) << "an area's colour is off: matrix or range";
  EXPECT_GT(flipped, 2 * upright) << "the picture should not match upside down as well";
}

INSTANTIATE_TEST_SUITE_P(Sizes, CaptureMp4Picture,
                         ::testing::Values(Decoded{"1", width, height},
                                           Decoded{"2", 2 * width, 2 * height},
                                           // 16:9, the picture between black bars
                                           Decoded{"1280x720", 1280, 720}),
                         [](const auto& param_info) {
                           const std::string size = param_info.param.size;
                           return (size.find('x') == std::string::npos ? "scale" : "size") + size;
                         });

// ---- the sound of an MP4: resampled to 48 kHz stereo, the same music

// The power of x in bands of band_hz from 0 to rate / 2, in full scale squared: Welch's
// mean of Hann-windowed frames of n samples (a power of two), one-sided.
std::vector<double> band_powers(const std::vector<double>& x, int rate, std::size_t n, double band_hz) {
  std::vector<double> window(n);
  double window_power = 0;
  for (std::size_t i = 0; i < n; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n));
    window_power += window[i] * window[i];
  }
  const auto bands = static_cast<std::size_t>(rate / 2 / band_hz) + 1;
  std::vector<double> power(bands, 0.0);
  std::size_t frames = 0;
  std::vector<std::complex<double>> f(n);
  for (std::size_t start = 0; start + n <= x.size(); start += n / 2, ++frames) {
    for (std::size_t i = 0; i < n; ++i) f[i] = x[start + i] * window[i];
    // Iterative radix-2 FFT: bit-reversed order, then butterflies.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
      std::size_t bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(f[i], f[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
      const std::complex<double> turn = std::polar(1.0, -2 * M_PI / static_cast<double>(length));
      for (std::size_t i = 0; i < n; i += length) {
        std::complex<double> w = 1;
        for (std::size_t k = 0; k < length / 2; ++k, w *= turn) {
          const std::complex<double> a = f[i + k];
          const std::complex<double> b = f[i + k + length / 2] * w;
          f[i + k] = a + b;
          f[i + k + length / 2] = a - b;
        }
      }
    }
    for (std::size_t k = 1; k < n / 2; ++k) {
      const double hz = static_cast<double>(k) * rate / static_cast<double>(n);
      power[static_cast<std::size_t>(hz / band_hz)] += 2 * std::norm(f[k]) / (static_cast<double>(n) * window_power);
    }
  }
  for (double& p : power) p /= static_cast<double>(frames);
  return power;
}

// Three seconds of the piece, from the WAV (22050 Hz, exact) and from the MP4's left
// channel decoded at its own 48 kHz, the AAC priming skipped (the file has no edit list to
// skip it). Below 10 kHz, every band of
// 500 Hz that holds at least 1/10000 of the sound's power has the same power within 1 dB;
// from 11 kHz to 24 kHz the MP4 holds less than 1/1000000 of its power (-60 dB): the
// resampler adds nothing where the piece has nothing.
TEST_F(Capture, Mp4SoundIsTheSoundtrackResampledTo48kHzStereo) {
  const Outcome o = run_capture({"-o", (dir / "v.mp4").string(), "--wav", (dir / "a.wav").string(),
                                 "--start", "20", "--seconds", "3", "--fps", "10"},
                                {}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  SF_INFO info;
  const std::vector<std::int16_t> wav = read_wav(dir / "a.wav", info);
  ASSERT_EQ(wav.size(), 3u * 22050);
  const fs::path raw = dir / "sound.f32";
  const Outcome decoded = run({"/usr/bin/ffmpeg", "-v", "error", "-i", (dir / "v.mp4").string(), "-map",
                               "0:a", "-f", "f32le", "-c:a", "pcm_f32le", raw.string()},
                              {}, dir);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const std::string bytes = read_text(raw);
  constexpr std::size_t priming = 1024;
  constexpr std::size_t rate = 48000;
  // The priming, the 3 s, and the last AAC frame decoded whole.
  constexpr std::size_t stereo_frame = 2 * sizeof(float);
  ASSERT_GE(bytes.size(), (priming + 3 * rate) * stereo_frame) << "priming and 3 s of stereo";
  ASSERT_LT(bytes.size(), (2 * priming + 3 * rate) * stereo_frame) << "priming and 3 s of stereo";
  std::vector<double> left;
  std::vector<double> channels_apart;
  for (std::size_t i = priming; i < priming + 3 * rate; ++i) {
    float l = 0;
    float r = 0;
    std::memcpy(&l, bytes.data() + 8 * i, 4);
    std::memcpy(&r, bytes.data() + 8 * i + 4, 4);
    left.push_back(l);
    channels_apart.push_back(static_cast<double>(l) - r);
  }
  std::vector<double> original(wav.begin(), wav.end());
  for (double& v : original) v /= 32768;

  constexpr double band_hz = 500;
  const std::vector<double> before = band_powers(original, 22050, 2048, band_hz);
  const std::vector<double> after = band_powers(left, 48000, 4096, band_hz);
  double total = 0;
  for (const double p : before) total += p;
  ASSERT_GT(total, 1e-6) << "the span is not silent";
  for (std::size_t b = 0; b < 20; ++b) {
    if (before[b] < 1e-4 * total) continue;
    const double db = 10 * std::log10(after[b] / before[b]);
    std::cout << static_cast<double>(b) * band_hz << " Hz: " << db << " dB\n";
    EXPECT_LT(std::fabs(db), 1.0) << "band from " << static_cast<double>(b) * band_hz << " Hz";
  }
  double high = 0;
  for (std::size_t b = 22; b < after.size(); ++b) high += after[b];
  std::cout << "above 11 kHz: " << 10 * std::log10(high / total + 1e-300) << " dB\n";
  EXPECT_LT(high, 1e-6 * total) << "sound above 11 kHz";
  // The channels are coded apart, each with its own small loss: their difference is
  // below -40 dB of the sound.
  double apart = 0;
  double sound = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    apart += channels_apart[i] * channels_apart[i];
    sound += left[i] * left[i];
  }
  std::cout << "left - right: " << 10 * std::log10(apart / sound + 1e-300) << " dB\n";
  EXPECT_LT(apart, 1e-4 * sound) << "the two channels should carry the same sound";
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
      {"size_odd", {"-o", "@/v.mp4", "--size", "1921x1080"}, {}, 2,
       "--size: wants even sides, as 4:2:0 video takes them, not '1921x1080'", "v.mp4", ""},
      {"size_zero", {"-o", "@/v.mp4", "--size", "0x0"}, {}, 2, "--size: wants at least 8x6", "v.mp4", ""},
      {"size_too_wide", {"-o", "@/v.mp4", "--size", "16386x16"}, {}, 2,
       "--size: wants sides of at most 16384", "v.mp4", ""},
      {"size_too_many_blocks", {"-o", "@/v.mp4", "--size", "8192x4354"}, {}, 2,
       "--size: wants at most 139264 blocks of 16 x 16", "v.mp4", ""},
      {"size_not_w_x_h", {"-o", "@/v.mp4", "--size", "1920*1080"}, {}, 2,
       "--size: wants WIDTHxHEIGHT", "v.mp4", ""},
      {"size_with_scale", {"-o", "@/v.mp4", "--size", "1280x960", "--scale", "2"}, {}, 2,
       "--scale and --size: one or the other", "v.mp4", ""},
      {"size_drawn_too_large", {"--frames", "@/frames", "--size", "5128x3846", "--supersample", "2"}, {}, 2,
       "would draw the picture 10256x7692; at most 10240x7680", "frames", ""},
      {"seconds_negative", {"--wav", "@/a.wav", "--seconds", "-1"}, {}, 2, "--seconds", "a.wav", ""},
      {"seconds_not_a_number", {"--wav", "@/a.wav", "--seconds", "ten"}, {}, 2, "--seconds", "a.wav", ""},
      {"seconds_hexadecimal", {"--wav", "@/a.wav", "--seconds", "0x10"}, {}, 2, "--seconds", "a.wav", ""},
      {"seconds_exponent", {"--wav", "@/a.wav", "--seconds", "1e3"}, {}, 2, "--seconds", "a.wav", ""},
      {"seconds_too_long", {"--wav", "@/a.wav", "--seconds", "86400.5"}, {}, 2,
       "at most 86400, not '86400.5'", "a.wav", ""},
      {"audio_rate_not_aac", {"-o", "@/v.mp4", "--audio-rate", "44000"}, {}, 2,
       "--audio-rate: wants one of 96000, 88200, 64000, 48000, 44100", "v.mp4", ""},
      {"audio_rate_zero", {"-o", "@/v.mp4", "--audio-rate", "0"}, {}, 2, "--audio-rate", "v.mp4", ""},
      {"quality_unknown", {"-o", "@/v.mp4", "--quality", "best"}, {}, 2,
       "--quality: wants standard or upload, not 'best'", "v.mp4", ""},
      {"quality_other_case", {"-o", "@/v.mp4", "--quality", "Upload"}, {}, 2, "--quality", "v.mp4", ""},
      {"crf_lossless", {"-o", "@/v.mp4", "--crf", "0"}, {}, 2,
       "--crf: wants a whole number from 1 to 51, not '0'", "v.mp4", ""},
      {"crf_too_high", {"-o", "@/v.mp4", "--crf", "52"}, {}, 2, "--crf", "v.mp4", ""},
      {"crf_fraction", {"-o", "@/v.mp4", "--crf", "18.5"}, {}, 2, "--crf", "v.mp4", ""},
      {"crf_with_upload", {"-o", "@/v.mp4", "--quality", "upload", "--crf", "18"}, {}, 2,
       "--crf goes with the standard quality", "v.mp4", ""},
      {"quality_lossless_video", {"-o", "@/v.mkv", "--quality", "upload"}, {}, 2,
       "--quality and --crf go with an .mp4, .m4v or .mov video", "v.mkv", ""},
      {"crf_without_video", {"--wav", "@/a.wav", "--crf", "18"}, {}, 2,
       "--quality and --crf go with an .mp4, .m4v or .mov video", "a.wav", ""},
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
       "frame_000005.png: Is a directory (0 frames written to", "", "blocker"},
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
                           "from 1 to 16", "from 1 to 4", "at most 86400",
                           "96000, 88200, 64000, 48000, 44100", "default 48000"}) {
    EXPECT_NE(o.out.find(part), std::string::npos) << part << " in\n" << o.out;
  }
  const Outcome version = run_capture({"--version"}, {}, dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("swarmsong-capture ", 0), 0u) << version.out;
}

}  // namespace
