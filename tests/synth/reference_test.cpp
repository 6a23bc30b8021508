// The soundtrack, bit for bit, against every line of tests/data/audio.tsv; audio.md there
// says which reading breaks first when something is wrong.
// All 41 score cycles are rendered once from a fresh state (a few seconds optimised).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "reference.hpp"
#include "synth/synth.hpp"

namespace {

bool same_summary(const reference::Summary& a, const reference::Summary& b) {
  return a.sha256 == b.sha256 && a.max == b.max && a.min == b.min &&
         a.at_full_scale == b.at_full_scale;
}

std::string describe(const reference::Summary& s) {
  return s.sha256 + " max " + std::to_string(s.max) + " min " + std::to_string(s.min) +
         " at 32767: " + std::to_string(s.at_full_scale);
}

// Renders [start, start + count) from a state whose clock starts at start, summarising
// it and picking out the single samples asked for.
reference::Summary render_and_summarise(synth::Synth& state, std::int64_t count,
                                        std::map<std::int64_t, int>* picks = nullptr) {
  constexpr std::int32_t chunk = 4096;
  std::vector<std::int16_t> buffer(chunk);
  reference::Summariser summary;
  for (std::int64_t done = 0; done < count;) {
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(chunk, count - done));
    const std::int64_t first = state.sample_clock;
    synth::render(state, buffer.data(), n);
    summary.add(buffer.data(), static_cast<std::size_t>(n));
    if (picks != nullptr) {
      for (auto it = picks->lower_bound(first); it != picks->end() && it->first < first + n; ++it) {
        it->second = buffer[static_cast<std::size_t>(it->first - first)];
      }
    }
    done += n;
  }
  return summary.finish();
}

class SoundtrackReference : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    figures_ = new reference::Figures(reference::load(SWARMSONG_TEST_DATA "/audio.tsv"));
  }
  static void TearDownTestSuite() { delete figures_; }
  static const reference::Figures* figures_;
};
const reference::Figures* SoundtrackReference::figures_ = nullptr;

TEST_F(SoundtrackReference, EveryCycleAndSampleFromAFreshStart) {
  ASSERT_EQ(figures_->cycles.size(), 41u);
  std::map<std::int64_t, int> picks;
  for (const auto& s : figures_->samples) picks[s.clock] = -1;

  static synth::Synth state;  // 640 KiB: static, not on the stack
  for (const auto& cycle : figures_->cycles) {
    ASSERT_EQ(state.sample_clock, cycle.first_sample);
    const reference::Summary got = render_and_summarise(state, cycle.sample_count, &picks);
    EXPECT_TRUE(same_summary(got, cycle.summary))
        << "cycle " << cycle.index << "\n  got      " << describe(got) << "\n  expected "
        << describe(cycle.summary);
  }
  for (const auto& s : figures_->samples) {
    EXPECT_EQ(picks[s.clock], s.value) << "sample at clock " << s.clock;
  }
}

// A state that starts just below 2^31 plays on past it by the same formula.
TEST_F(SoundtrackReference, WindowAcrossTwoToThe31) {
  ASSERT_FALSE(figures_->windows.empty());
  for (const auto& window : figures_->windows) {
    static synth::Synth state;
    state = synth::Synth{};
    state.sample_clock = window.start_clock;
    const reference::Summary got = render_and_summarise(state, window.sample_count);
    EXPECT_TRUE(same_summary(got, window.summary))
        << "window from " << window.start_clock << "\n  got      " << describe(got)
        << "\n  expected " << describe(window.summary);
    EXPECT_EQ(state.sample_clock, window.start_clock + window.sample_count);
  }
}

}  // namespace
