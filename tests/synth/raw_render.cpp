// Writes the soundtrack's samples as raw signed 16-bit little-endian bytes to standard
// output: raw_render START COUNT renders COUNT samples from a fresh state (echo lines
// zeroed) whose clock starts at START. Nothing but the synthesizer and the C library,
// so that scripts/cross-check can build it for other architectures and run it under
// emulation, comparing its bytes with the reference figures.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "synth/synth.hpp"

namespace {

bool parse(const char* text, std::int64_t& value) {
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < 0) return false;
  value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t start = 0;
  std::int64_t count = 0;
  if (argc != 3 || !parse(argv[1], start) || !parse(argv[2], count)) {
    std::fprintf(stderr, "usage: raw_render START COUNT\n");
    return 2;
  }
  auto state = std::make_unique<synth::Synth>();  // 640 KiB: not on the stack
  state->sample_clock = start;
  std::array<std::int16_t, synth::step_samples> samples;
  std::array<unsigned char, 2 * synth::step_samples> bytes;
  for (std::int64_t done = 0; done < count;) {
    const auto n = static_cast<std::int32_t>(
        count - done < synth::step_samples ? count - done : synth::step_samples);
    synth::render(*state, samples.data(), n);
    // Byte by byte, so that a big-endian machine writes the same file.
    for (std::int32_t k = 0; k < n; ++k) {
      const auto bits = static_cast<std::uint16_t>(samples[static_cast<std::size_t>(k)]);
      bytes[static_cast<std::size_t>(2 * k)] = static_cast<unsigned char>(bits & 0xff);
      bytes[static_cast<std::size_t>(2 * k + 1)] = static_cast<unsigned char>(bits >> 8);
    }
    if (std::fwrite(bytes.data(), 2, static_cast<std::size_t>(n), stdout) !=
        static_cast<std::size_t>(n)) {
      std::fprintf(stderr, "raw_render: write failed: %s\n", std::strerror(errno));
      return 1;
    }
    done += n;
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "raw_render: write failed: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
