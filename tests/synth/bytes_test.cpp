// The synthesizer's samples, byte by byte as the audio device and a WAV file take them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "synth/synth.hpp"

namespace {

TEST(RenderBytes, FillsLittleEndianSamplesAndIgnoresEmptyRequests) {
  static synth::Synth playing;
  std::array<std::uint8_t, 8> untouched;
  untouched.fill(0xAB);
  auto buffer = untouched;
  // A zero or negative count must also draw no samples: playing is later compared byte for byte
  // with a fresh state, and one sample drawn here would shift every later byte.
  synth::render_bytes(playing, buffer.data(), 0);
  synth::render_bytes(playing, buffer.data(), -2);
  EXPECT_EQ(buffer, untouched) << "a byte count below 2 writes nothing";

  static synth::Synth fresh;
  std::vector<std::int16_t> expected(2 * 4096 + 3);
  synth::render(fresh, expected.data(), static_cast<std::int32_t>(expected.size()));

  std::vector<std::uint8_t> stream(2 * expected.size());
  synth::render_bytes(playing, stream.data(), 2 * 4096);  // one device buffer
  // 4096 samples and then 4099 (8198 bytes) make 8195 samples, the 2 x 4096 + 3 that the reference
  // holds.
  synth::render_bytes(playing, stream.data() + 2 * 4096, 2 * 4096 + 6);
  for (std::size_t n = 0; n < expected.size(); ++n) {
    const auto bits = static_cast<std::uint16_t>(expected[n]);
    // Low byte first: the sample -2 has bits 0xFFFE and is stored as FE, then FF.
    ASSERT_EQ(stream[2 * n], bits & 0xff) << "sample " << n << " (nothing lost to len 0)";
    ASSERT_EQ(stream[2 * n + 1], bits >> 8) << "sample " << n;
  }
}

}  // namespace
