// The soundtrack as bytes, a score step at a time, as the windowed program's sound device asks for it.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/interrupt.hpp"
#include "common/sound.hpp"
#include "common/writes.hpp"
#include "synth/synth.hpp"

namespace common {
namespace {

constexpr std::int64_t block_samples = synth::step_samples;

// RIFF and its size, "WAVE", the format chunk and the data chunk's head; formats other
// than integer PCM add the extension size to the format chunk, and a fact chunk with the
// sample count.
constexpr std::int64_t pcm_header_bytes = 44;
constexpr std::int64_t float_header_bytes = 58;
constexpr std::uint32_t pcm_format = 1;
constexpr std::uint32_t float_format = 3;

std::int64_t header_bytes(WavSamples kind) {
  return kind == WavSamples::float32 ? float_header_bytes : pcm_header_bytes;
}
std::int64_t bytes_per_sample(WavSamples kind) { return kind == WavSamples::float32 ? 4 : 2; }

}  // namespace

std::unique_ptr<synth::Synth> sound_at(std::int64_t first,
                                       const std::function<void(std::int64_t)>& progress) {
  auto state = std::make_unique<synth::Synth>();  // too large for the stack
  std::array<std::int16_t, block_samples> block{};
  for (std::int64_t clock = 0; clock < first; clock += block_samples) {
    // A block takes well under a millisecond: Ctrl-C is answered at once at any start.
    stop_if_interrupted();
    synth::render(*state, block.data(), static_cast<std::int32_t>(std::min(block_samples, first - clock)));
    if (progress) progress(clock);
  }
  return state;
}

std::vector<std::uint8_t> wav_header(WavSamples kind, std::int64_t count) {
  static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");
  const bool floats = kind == WavSamples::float32;
  const auto size = static_cast<std::uint32_t>(bytes_per_sample(kind));
  const auto data_size = static_cast<std::uint32_t>(count * size);
  std::array<std::uint8_t, float_header_bytes> header{};
  std::size_t at = 0;
  const auto text = [&](const char* four) {
    std::memcpy(&header[at], four, 4);
    at += 4;
  };
  // value's low bytes, least significant first
  const auto number = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) header[at++] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  text("RIFF");
  number(static_cast<std::uint32_t>(header_bytes(kind) - 8) + data_size, 4);  // the bytes after this field
  text("WAVE");
  text("fmt ");
  number(floats ? 18 : 16, 4);  // the size of the format chunk
  number(floats ? float_format : pcm_format, 2);
  number(1, 2);  // one channel
  number(synth::sample_rate, 4);
  number(synth::sample_rate * size, 4);  // bytes per second
  number(size, 2);                       // bytes per sample
  number(8 * size, 2);                   // bits per sample
  if (floats) {
    number(0, 2);  // no extension
    text("fact");
    number(4, 4);
    number(static_cast<std::uint32_t>(count), 4);  // samples
  }
  text("data");
  number(data_size, 4);
  return {header.begin(), header.begin() + static_cast<std::ptrdiff_t>(at)};
}

std::int64_t longest_wav(WavSamples kind) {
  return (std::int64_t{0xFFFFFFFF} - header_bytes(kind)) / bytes_per_sample(kind);
}

std::string wav_too_long(WavSamples kind, std::int64_t count) {
  const std::int64_t longest = longest_wav(kind);
  if (count <= longest) return "";
  return "at most " + std::to_string(longest / synth::sample_rate) + " seconds (a WAV's sizes are 32-bit)";
}

void write_wav(int fd, const std::string& shown, const synth::Synth& start, std::int64_t count) {
  const std::vector<std::uint8_t> header = wav_header(WavSamples::int16, count);
  write_all(fd, header.data(), header.size(), shown);
  auto state = std::make_unique<synth::Synth>(start);
  write_raw_samples(fd, shown, *state, count);
}

void write_raw_samples(int fd, const std::string& shown, synth::Synth& state, std::int64_t count,
                       int stall_seconds, const std::atomic<bool>* cancelled) {
  static_assert(std::endian::native == std::endian::little, "the samples go little-endian");
  std::array<std::int16_t, block_samples> block{};
  for (std::int64_t done = 0; done < count; done += block_samples) {
    const std::int64_t n = std::min(block_samples, count - done);
    synth::render(state, block.data(), static_cast<std::int32_t>(n));
    write_all(fd, block.data(), static_cast<std::size_t>(n) * sizeof(std::int16_t), shown,
              stall_seconds, cancelled);
  }
}

}  // namespace common
