// The culled drawing against the plain one, pixel for pixel, with real Mesa (llvmpipe):
// frames spread over the score's cycle and the camera's turns, at the window's size, at
// three times it, inside a wide frame, supersampled, at sizes so small that a sphere is a
// pixel, and at the times a live stream reaches after weeks (past 2^31 ms).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "frame/frame.hpp"
#include "offscreen/offscreen.hpp"

namespace {

// One size of frame and a run of scene times to draw in it.
struct Case {
  const char* name;
  int width, height;
  offscreen::Rectangle picture;
  int supersample;
  double first_ms, step_ms;  // frame n of the case is drawn at first + n * step
  int frames;
  int shards;  // the frames dealt out over this many tests, to keep each short
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Steps that are not round numbers, so the frames fall on every phase of the swarms' and
// the camera's turns; the cycle at 60 frames a second is 95.1 s long.
constexpr double cycle_ms = 95108.8;
const std::vector<Case> cases = {
    {"Window640x480", 640, 480, {0, 0, 640, 480}, 1, 13.1, cycle_ms / 1200, 1200, 8},
    {"Scale3", 1920, 1440, {0, 0, 1920, 1440}, 1, 211.7, cycle_ms / 60, 60, 2},
    {"Inside1920x1080", 1920, 1080, {240, 0, 1440, 1080}, 1, 507.3, cycle_ms / 60, 60, 2},
    {"Supersampled2", 640, 480, {0, 0, 640, 480}, 2, 77.7, cycle_ms / 100, 100, 2},
    {"Supersampled4Small", 160, 120, {0, 0, 160, 120}, 4, 123.4, cycle_ms / 100, 100, 1},
    {"Tiny64x48", 64, 48, {0, 0, 64, 48}, 1, 3.3, cycle_ms / 200, 200, 1},
    {"Smallest8x6", 8, 6, {0, 0, 8, 6}, 1, 5.9, cycle_ms / 200, 200, 1},
    // A live clock past 2^31 ms (24.9 days), where a float holds every 256th millisecond.
    {"LiveClockPast2To31", 640, 480, {0, 0, 640, 480}, 1, 2147483648.0 + 1234.5, 987654.3, 200, 2},
};

// One display and one context a size, kept to the end of the process (see the picture
// test: tearing EGL down makes LeakSanitizer report Mesa's memory).
offscreen::Context& context_for(const Case& c) {
  static offscreen::Display* const display = new offscreen::Display();
  // Itself never destroyed, so that the contexts stay reachable to the end.
  static auto* const made = new std::map<std::string, offscreen::Context*>;
  offscreen::Context*& context = (*made)[c.name];
  if (context == nullptr) {
    context = new offscreen::Context(*display, c.width, c.height, c.picture, c.supersample);
  }
  context->make_current();
  return *context;
}

using Shard = std::tuple<Case, int>;

class CulledDrawing : public testing::TestWithParam<Shard> {};

TEST_P(CulledDrawing, GivesThePlainDrawingsPixels) {
  const auto& [c, shard] = GetParam();
  offscreen::Context& context = context_for(c);
  const std::size_t bytes = static_cast<std::size_t>(c.width) * c.height * 4;
  std::vector<std::uint8_t> plain(bytes), culled(bytes);
  int compared = 0, differing_frames = 0;
  for (int n = shard; n < c.frames; n += c.shards) {
    const auto scene_time = static_cast<float>(c.first_ms + n * c.step_ms);
    context.draw(scene_time, plain.data(), frame::Drawing::plain);
    context.draw(scene_time, culled.data(), frame::Drawing::culled);
    ++compared;
    if (plain == culled) continue;
    int pixels = 0;
    for (std::size_t i = 0; i < bytes; i += 4) {
      pixels += plain[i] != culled[i] || plain[i + 1] != culled[i + 1] || plain[i + 2] != culled[i + 2];
    }
    if (++differing_frames <= 5) {
      ADD_FAILURE() << "at " << scene_time << " ms " << pixels << " pixels differ";
    }
  }
  RecordProperty("frames_compared", compared);
  EXPECT_EQ(differing_frames, 0) << "of " << compared << " frames";
  EXPECT_GT(compared, 0);
}

std::string shard_name(const testing::TestParamInfo<Shard>& info) {
  const auto& [c, shard] = info.param;
  return std::string(c.name) + "_" + std::to_string(shard);
}

std::vector<Shard> shards_of(const std::vector<Case>& these) {
  std::vector<Shard> all;
  for (const Case& c : these) {
    for (int s = 0; s < c.shards; ++s) all.emplace_back(c, s);
  }
  return all;
}
std::vector<Shard> shards() { return shards_of(cases); }

// A frame shared out between contexts, each drawing every other sphere (or every third),
// and the parts summed: the plain frame again, since the spheres only add light.
const std::vector<Case> shared_cases = {
    {"SharedWindow640x480", 640, 480, {0, 0, 640, 480}, 1, 31.7, cycle_ms / 200, 200, 2},
    {"SharedInside1920x1080", 1920, 1080, {240, 0, 1440, 1080}, 1, 701.1, cycle_ms / 20, 20, 1},
};

class SharedOut : public testing::TestWithParam<Shard> {};

TEST_P(SharedOut, PartsSummedGiveThePlainDrawingsPixels) {
  const auto& [c, shard] = GetParam();
  offscreen::Context& context = context_for(c);
  const std::size_t bytes = static_cast<std::size_t>(c.width) * c.height * 4;
  std::vector<std::uint8_t> plain(bytes), sum(bytes), part(bytes);
  int compared = 0, differing_frames = 0;
  for (int n = shard; n < c.frames; n += c.shards) {
    const auto scene_time = static_cast<float>(c.first_ms + n * c.step_ms);
    context.draw(scene_time, plain.data(), frame::Drawing::plain);
    const int parts = 2 + n % 2;
    context.draw_part(scene_time, sum.data(), {0, parts});
    for (int k = 1; k < parts; ++k) {
      context.draw_part(scene_time, part.data(), {k, parts});
      offscreen::add_part(sum.data(), part.data(), bytes);
    }
    ++compared;
    if (plain != sum && ++differing_frames <= 5) {
      ADD_FAILURE() << "at " << scene_time << " ms in " << parts << " parts";
    }
  }
  RecordProperty("frames_compared", compared);
  EXPECT_EQ(differing_frames, 0) << "of " << compared << " frames";
}

INSTANTIATE_TEST_SUITE_P(Frames, SharedOut, testing::ValuesIn(shards_of(shared_cases)), shard_name);


INSTANTIATE_TEST_SUITE_P(Frames, CulledDrawing, testing::ValuesIn(shards()), shard_name);

}  // namespace
