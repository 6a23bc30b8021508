// The live tool's pure parts: where a stream may go, what the sites take, ffmpeg's
// command, the clock, the key and the page.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/scene_clock.hpp"
#include "common/sound.hpp"
#include "common/span.hpp"
#include "destination.hpp"
#include "ffmpeg_command.hpp"
#include "hls_folder.hpp"
#include "key.hpp"
#include "outage.hpp"
#include "pacing.hpp"
#include "page.hpp"
#include "site_rates.hpp"
#include "sound_ahead.hpp"
#include "status.hpp"
#include "watches.hpp"

namespace {

using namespace live;
using common::SceneClock;
using common::first_sample_of_frame;

TEST(Destination, SchemesAndFolders) {
  struct Case {
    const char* text;
    bool accepted;
    Kind kind;
  };
  const Case cases[] = {
      {"rtmp://a.example.org/live2", true, Kind::rtmp},
      {"RTMPS://a.example.org:443/app", true, Kind::rtmp},
      {"srt://ingest.example.org:9000", true, Kind::srt},
      {"/var/www/live", true, Kind::hls},
      {"relative%d folder:with colon", true, Kind::hls},
      {"http://example.org/live", false, Kind::hls},
      {"file:///tmp/x", false, Kind::hls},
      {"rtmp://", false, Kind::hls},
      {"rtmp:///app", false, Kind::hls},
      {"rtmp://host/app extra", false, Kind::hls},
      {"rtmp://host/app\n-f", false, Kind::hls},
      {"", false, Kind::hls},
      // No application, no port, and names that are mistyped URLs or an option.
      {"rtmp://a.example.org:1935", false, Kind::hls},
      {"rtmp://a.example.org/", false, Kind::hls},
      {"srt://ingest.example.org", false, Kind::hls},
      {"rtmp:live", false, Kind::hls},
      {"-", false, Kind::hls},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      EXPECT_EQ(parse_destination(c.text).kind, c.kind) << c.text;
    } else {
      try {
        parse_destination(c.text);
        ADD_FAILURE() << "accepted " << c.text;
      } catch (const Failure& f) {
        EXPECT_EQ(f.status, bad_usage) << c.text;
      }
    }
  }
}

TEST(Destination, TheSchemeInLowerCaseAndThePasswordMasked) {
  const Destination d = parse_destination("RTMPS://user:pa55@a.example.org:443/app");
  EXPECT_EQ(d.text, "rtmps://user:pa55@a.example.org:443/app");
  EXPECT_EQ(shown(d), "rtmps://user:[password]@a.example.org:443/app");
  EXPECT_EQ(without_password("Server error: user pa55 refused", d), "Server error: user [password] refused");
  try {
    parse_destination("rtmp://user:pa55@a.example.org:1935");
    ADD_FAILURE() << "a URL without an application was taken";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()).find("pa55"), std::string::npos) << f.what();
  }
}

// A folder where ffmpeg has listed a whole segment and one a full disk cut short.
TEST(HlsFolder, ASegmentCutShortIsNeverListed) {
  std::string made = ::testing::TempDir() + "/hls-cut-short-XXXXXX";
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const std::string path = made;
  const std::string whole(188 * 2, '\x47');
  const std::string cut = whole.substr(0, 300);
  const std::string listing = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:2.000000,\nlive1.ts\n";
  std::ofstream(path + "/live1.ts") << whole;
  std::ofstream(path + "/live2.ts") << cut;
  std::ofstream(path + "/" + ffmpeg_playlist_name) << listing << "#EXTINF:2.000000,\nlive2.ts\n";
  const common::UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto read = [&](const std::string& name) {
    std::ifstream in(path + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  EXPECT_EQ(publish_playlist(folder.get()), "live2.ts");
  EXPECT_EQ(access((path + "/" + playlist_name).c_str(), F_OK), -1) << "a playlist with the cut segment was published";
  // Before ffmpeg starts again: the cut segment out of its playlist and gone.
  remove_leftovers(folder.get());
  EXPECT_EQ(read(ffmpeg_playlist_name), listing);
  EXPECT_EQ(access((path + "/live2.ts").c_str(), F_OK), -1);
  EXPECT_EQ(publish_playlist(folder.get()), "");
  EXPECT_EQ(read(playlist_name), listing);
  EXPECT_EQ(read("live1.ts"), whole);
  for (const char* name : {"live1.ts", playlist_name, ffmpeg_playlist_name}) unlinkat(folder.get(), name, 0);
  rmdir(path.c_str());
}

TEST(SiteRates, WhatTheSitesRefuse) {
  struct Case {
    Kind kind;
    int width, height, fps;
    bool refused;
  };
  const Case cases[] = {
      {Kind::rtmp, 640, 480, 30, false},   {Kind::rtmp, 3840, 2160, 60, false},
      {Kind::rtmp, 2160, 3840, 30, false}, {Kind::rtmp, 3842, 2160, 30, true},
      {Kind::hls, 7680, 4320, 30, true},   {Kind::rtmp, 1280, 720, 61, true},
      {Kind::hls, 1280, 720, 120, true},   {Kind::rtmp, 320, 240, 30, true},
      {Kind::hls, 320, 240, 30, false},    {Kind::srt, 640, 480, 15, true},
      {Kind::hls, 640, 480, 15, false},
  };
  for (const Case& c : cases) {
    bool refused = false;
    try {
      check_sites_take(c.kind, Picture{c.width, c.height, c.fps, 1});
    } catch (const Failure& f) {
      refused = f.status == bad_usage;
    }
    EXPECT_EQ(refused, c.refused) << c.width << "x" << c.height << " at " << c.fps;
  }
}

TEST(SiteRates, TheSitesFiguresAndBetween) {
  EXPECT_EQ(video_bits_per_second(1280, 720, 30), 4000000);
  EXPECT_EQ(video_bits_per_second(1920, 1080, 30), 6000000);
  EXPECT_EQ(video_bits_per_second(1920, 1080, 60), 9000000);
  EXPECT_EQ(video_bits_per_second(1920, 1080, 45), 7500000);
  EXPECT_EQ(video_bits_per_second(1920, 1080, 25), 6000000);
  EXPECT_EQ(video_bits_per_second(640, 480, 30), 1427000);
  EXPECT_EQ(video_bits_per_second(2560, 1440, 30), 13000000);
  EXPECT_EQ(video_bits_per_second(3840, 2160, 60), 51000000);
  // More pixels never cost fewer bits.
  std::int64_t last = 0;
  for (int height = 240; height <= 2160; height += 8) {
    const std::int64_t rate = video_bits_per_second(height * 16 / 9, height, 30);
    EXPECT_GE(rate, last) << height;
    last = rate;
  }
}

std::string argument_after(const std::vector<std::string>& argv, const std::string& option) {
  const auto at = std::find(argv.begin(), argv.end(), option);
  return at == argv.end() || at + 1 == argv.end() ? "" : *(at + 1);
}

TEST(FfmpegCommand, TheSitesSettingsAndNoKey) {
  const Destination site = parse_destination("rtmp://ingest.example.org/app");
  const FfmpegCommand command = ffmpeg_command(site, Picture{1280, 720, 30, 1}, true, 12'345'678);
  const std::vector<std::string>& argv = command.argv;
  EXPECT_EQ(argv.back(), site.text);
  EXPECT_EQ(argument_after(argv, "-f"), "rawvideo");
  EXPECT_EQ(argument_after(argv, "-profile:v"), "high");
  EXPECT_NE(argument_after(argv, "-x264-params").find("keyint=60:min-keyint=60:scenecut=0"), std::string::npos);
  EXPECT_EQ(argument_after(argv, "-b:v"), "4000000");
  EXPECT_EQ(argument_after(argv, "-maxrate"), "4000000");
  EXPECT_EQ(argument_after(argv, "-output_ts_offset"), "12.345678");
  EXPECT_EQ(argument_after(argv, "-fpre"), "/dev/fd/5");
  EXPECT_EQ(key_options(Kind::rtmp, "s3cret"), "rtmp_playpath=s3cret\n");
  EXPECT_EQ(key_options(Kind::srt, "s3cret"), "streamid=s3cret\n");
  EXPECT_EQ(argument_after(ffmpeg_command(site, Picture{640, 480, 30, 1}, false, 0).argv, "-fpre"), "");
}

TEST(FfmpegCommand, TheHlsFolderIsNamedThroughItsDescriptor) {
  // A folder name with a pattern, a protocol and a dash in it reaches ffmpeg in no argument.
  const Destination folder{Kind::hls, "-weird%d/file:x", "", "-weird%d/file:x"};
  const FfmpegCommand command = ffmpeg_command(folder, Picture{640, 480, 30, 1}, false, 0);
  for (const std::string& a : command.argv) EXPECT_EQ(a.find("weird"), std::string::npos) << a;
  EXPECT_EQ(command.argv.back(), "/dev/fd/6/.live.m3u8.ffmpeg");
  EXPECT_EQ(argument_after(command.argv, "-hls_segment_filename"), "/dev/fd/6/live%d.ts");
  EXPECT_NE(argument_after(command.argv, "-hls_flags").find("delete_segments+temp_file"), std::string::npos);
}

TEST(Pacing, SlotsStayOnTheClockForYears) {
  for (const int fps : {24, 25, 30, 60}) {
    const std::int64_t day = std::int64_t{fps} * 86400;
    for (const std::int64_t slot : {std::int64_t{0}, std::int64_t{1}, day, 3650 * day + 1}) {
      const auto t = slot_time(slot, fps);
      EXPECT_EQ(slot_at(t, fps), slot);
      EXPECT_EQ(slot_at(t - std::chrono::nanoseconds(1), fps), std::max<std::int64_t>(slot - 1, 0));
    }
    // A whole second of slots is a whole second, however far on.
    EXPECT_EQ(slot_time(3650 * day + fps, fps) - slot_time(3650 * day, fps), std::chrono::seconds(1));
  }
  EXPECT_EQ(first_sample_of_frame(30 * 86400 * 30, 30), std::int64_t{22050} * 86400 * 30);
}

TEST(Pacing, TheSceneClockPast2To31Milliseconds) {
  // 2^31 ms is 24.8 days: a signed 32-bit count of milliseconds would turn negative there
  // and the swarms would run backwards.
  const int fps = 30;
  const std::int64_t frame = (std::int64_t{1} << 31) / 1000 * fps + 10 * fps;
  SceneClock clock(frame, fps);
  float last = clock.next();
  EXPECT_GT(last, 2147483648.0f);
  EXPECT_LT(last, 2147483648.0f + 11000.0f);
  for (int i = 0; i < 10 * fps; ++i) {
    const float t = clock.next();
    EXPECT_GE(t, last);
    last = t;
  }
}

// After a drop the tries wait 1, 2, 4, 8, 8 ... s; one line tells the drop, and another
// only a new reason (or ten minutes on); once a connection settles the outage is over,
// told, and the next drop starts from the first wait again.
TEST(Outage, WaitsDoubleToTheLongestAndTellsOnlyWhatIsNew) {
  Outage outage(parse_destination("rtmp://host/app"));
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(outage.may_try(now));
  const std::optional<std::string> first = outage.lost(now, "Connection refused");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "the stream to rtmp://host/app dropped: Connection refused; trying again in 1 s");
  const std::chrono::seconds waits[] = {std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
                                        std::chrono::seconds(8)};
  for (const auto wait : waits) {
    EXPECT_FALSE(outage.may_try(now + outage.wait() - std::chrono::milliseconds(1)));
    now += outage.wait();
    EXPECT_TRUE(outage.may_try(now));
    EXPECT_FALSE(outage.lost(now, "Connection refused")) << "the same reason told again";
    EXPECT_EQ(outage.wait(), wait);
  }
  const std::optional<std::string> other = outage.lost(now + std::chrono::seconds(8), "Broken pipe");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "still cannot reach rtmp://host/app (for 23 s): Broken pipe; trying again in 8 s");
  const std::optional<std::string> back = outage.over(now + std::chrono::seconds(16));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "streaming to rtmp://host/app again since 31.0 s after it dropped");
  EXPECT_FALSE(outage.over(now + std::chrono::seconds(17))) << "an outage over twice";
  ASSERT_TRUE(outage.lost(now + std::chrono::seconds(20), "Broken pipe"));
  EXPECT_EQ(outage.wait(), std::chrono::seconds(1));
}

// A machine that draws fewer frames than the slots in a settled connection's window is
// told once; a window not yet over, or a connection not settled, tells nothing.
TEST(RateWatch, TellsOnceWhenFramesAreNotAllDrawn) {
  const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
  RateWatch watch(Picture{640, 480, 30, 1}, start);
  for (int i = 0; i < 300; ++i) watch.slot(i % 2 == 0);
  EXPECT_FALSE(watch.look(start + rate_window - std::chrono::milliseconds(1), true));
  EXPECT_FALSE(watch.look(start + rate_window, false)) << "told before the connection settled";
  for (int i = 0; i < 300; ++i) watch.slot(i % 2 == 0);
  const std::optional<std::string> line = watch.look(start + 2 * rate_window, true);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "this machine draws 15.0 of 30 frames a second at 640x480; frames are dropped to keep the "
                   "stream on time");
  for (int i = 0; i < 300; ++i) watch.slot(false);
  EXPECT_FALSE(watch.look(start + 3 * rate_window, true)) << "told twice";
}

// The sound sent slot by slot, the first slot's from its first sample and every later
// one's only what was rendered for it, is the soundtrack from the first frame's first
// sample on, each sample once: none doubled, none missing, wherever the stream starts.
TEST(SoundAhead, SlotBySlotIsTheSoundtrackOnce) {
  for (const int fps : {24, 30, 60}) {
    const std::int64_t first = 37;
    SoundAhead sound(first, fps);
    std::vector<std::int16_t> sent;
    for (std::int64_t slot = 0; slot < 2 * fps; ++slot) {
      sound.render_slot(first + slot);
      const std::span<const std::int16_t> part = slot == 0 ? sound.from_slot_start() : sound.fresh();
      sent.insert(sent.end(), part.begin(), part.end());
      sound.pass_slot();
    }
    const std::int64_t from = common::first_sample_of_frame(first, fps);
    const std::int64_t through = common::first_sample_of_frame(first + 2 * fps, fps) + sound_lead;
    ASSERT_EQ(static_cast<std::int64_t>(sent.size()), through - from) << fps;
    const std::unique_ptr<synth::Synth> synth = common::sound_at(from);
    std::vector<std::int16_t> straight(sent.size());
    synth::render(*synth, straight.data(), static_cast<std::int32_t>(straight.size()));
    EXPECT_EQ(sent, straight) << fps;
  }
}

TEST(Key, FromAFileOrTheEnvironmentNeverInAComplaint) {
  const std::string folder = ::testing::TempDir();
  const std::string file = folder + "/live-key";
  std::ofstream(file) << "abc-123-secret\n";
  chmod(file.c_str(), 0600);
  EXPECT_EQ(read_key(file), "abc-123-secret");
  std::ofstream(file) << "abc\x01secret";
  try {
    read_key(file);
    ADD_FAILURE() << "a control character was taken";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()).find("secret"), std::string::npos) << f.what();
  }
  // Refused, and never quoted: a key others can read, and one longer than any site's.
  const std::string long_key(longest_key + 1, 'q');
  for (const auto& [content, mode] : {std::pair{std::string("readable-secret"), 0644},
                                      std::pair{long_key, 0600}}) {
    std::ofstream(file) << content;
    chmod(file.c_str(), static_cast<mode_t>(mode));
    try {
      read_key(file);
      ADD_FAILURE() << "taken: a key of mode " << mode << " and " << content.size() << " bytes";
    } catch (const Failure& f) {
      EXPECT_EQ(std::string(f.what()).find(content.substr(0, 8)), std::string::npos) << f.what();
      EXPECT_EQ(f.status, failed);
    }
  }
  setenv(key_variable, "from-the-environment", 1);
  EXPECT_EQ(read_key(""), "from-the-environment");
  EXPECT_EQ(std::getenv(key_variable), nullptr) << "children would inherit it";
  EXPECT_EQ(read_key(""), std::nullopt);
  EXPECT_EQ(without_key("play path k3y and k3y again", std::string("k3y")), "play path [key] and [key] again");
  // A part of the key, cut where a message was cut or quoted, goes too.
  const std::string key = "live_9f8e7d6c5b4a3f2e1d0c";
  EXPECT_EQ(without_key("Invalid syntax: 'live_9f8e7d6c5b4a3f2e1d0", key), "Invalid syntax: '[key]");
  EXPECT_EQ(without_key("name=3f2e1d0c refused", key), "name=[key] refused");
  EXPECT_EQ(without_key("a live_ stream", key), "a live_ stream") << "seven characters are no part of a key";
}

TEST(Page, LoadsTheShippedHlsJsByItsIntegrity) {
  std::ifstream in(std::string(SWARMSONG_LIVE_HLS_DIR) + "/hls.light.min.js", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha384(), nullptr);
  unsigned char base64[4 * EVP_MAX_MD_SIZE / 3 + 4];
  EVP_EncodeBlock(base64, digest, static_cast<int>(size));
  const std::string sri = std::string("integrity=\"sha384-") + reinterpret_cast<const char*>(base64) + "\"";
  EXPECT_NE(page_html().find(sri), std::string::npos) << "the page does not load the shipped hls.js";
  EXPECT_NE(page_html().find("src=\"hls.light.min.js\""), std::string::npos);
  EXPECT_NE(page_html().find("\"live.m3u8\""), std::string::npos);
}

}  // namespace
