// Checks a capture of the program's audio callback (raw s16le, as SWARMSONG_HOOK_AUDIO
// writes it) against the soundtrack: every sample against a fresh synthesizer, and each
// whole score cycle against its reference checksum. Used by the soak run.
//   audio_matches_reference CAPTURE
// Exit status: 0 all equal, 1 a difference (the first is printed), 2 unreadable input.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "reference.hpp"
#include "synth/synth.hpp"

namespace {

constexpr std::int32_t block_samples = 1 << 16;  // divides a cycle, so blocks never straddle one

// Up to count samples from the capture; fewer at its end.
std::size_t read_block(std::ifstream& in, std::int16_t* samples, std::size_t count) {
  std::vector<unsigned char> bytes(2 * count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const std::size_t got = static_cast<std::size_t>(in.gcount()) / 2;
  for (std::size_t n = 0; n < got; ++n) {
    samples[n] = static_cast<std::int16_t>(bytes[2 * n] | bytes[2 * n + 1] << 8);
  }
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: audio_matches_reference CAPTURE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const reference::Figures figures = reference::load(SWARMSONG_TEST_DATA "/audio.tsv");
  if (!in || figures.cycles.empty()) {
    std::fprintf(stderr, "audio_matches_reference: cannot read %s or the reference figures\n",
                 argv[1]);
    return 2;
  }
  static_assert(synth::cycle_samples % block_samples == 0);

  static synth::Synth fresh;  // static: its echo lines take over half a megabyte
  std::vector<std::int16_t> captured(block_samples);
  std::vector<std::int16_t> expected(block_samples);
  std::int64_t checked = 0;
  std::size_t cycles_checked = 0;
  reference::Summariser cycle;
  for (;;) {
    const std::size_t got = read_block(in, captured.data(), captured.size());
    if (got == 0) break;
    synth::render(fresh, expected.data(), static_cast<std::int32_t>(got));
    for (std::size_t n = 0; n < got; ++n) {
      if (captured[n] != expected[n]) {
        std::printf("differs at sample %lld: %d where a fresh synthesizer gives %d\n",
                    static_cast<long long>(checked + static_cast<std::int64_t>(n)), captured[n],
                    expected[n]);
        return 1;
      }
    }
    cycle.add(captured.data(), got);
    checked += static_cast<std::int64_t>(got);
    if (checked % synth::cycle_samples == 0 && cycles_checked < figures.cycles.size()) {
      const std::string sha256 = cycle.finish().sha256;
      if (sha256 != figures.cycles[cycles_checked].summary.sha256) {
        std::printf("score cycle %zu differs from its reference checksum\n", cycles_checked);
        return 1;
      }
      ++cycles_checked;
      cycle = reference::Summariser();
    }
  }
  std::printf("%lld samples equal to a fresh synthesizer's; whole score cycles equal to "
              "their reference checksums: %zu\n",
              static_cast<long long>(checked), cycles_checked);
  return 0;
}
