// The music in parts: the melody, the three chord voices and the bass, each in a 32-bit
// float WAV of its own in one folder, as the synthesizer's render_parts gives them.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "failure.hpp"
#include "files.hpp"
#include "interrupt.hpp"
#include "stems.hpp"
#include "synth/synth.hpp"

namespace capture {
namespace {

constexpr std::array<const char*, stem_count> stem_names = {
    "melody.wav", "chord1.wav", "chord2.wav", "chord3.wav", "bass.wav"};

constexpr int float_header_size = 58;  // RIFF, a format chunk of 18 bytes, fact, data
constexpr std::int64_t bytes_per_sample = 4;

// A WAV of 32-bit IEEE floats, mono at the soundtrack's rate. Formats other than integer
// PCM carry the extension size in their format chunk and the sample count in a fact chunk.
std::array<std::uint8_t, float_header_size> float_wav_header(std::int64_t count) {
  const auto data_size = static_cast<std::uint32_t>(count * bytes_per_sample);
  std::array<std::uint8_t, float_header_size> header{};
  std::memcpy(header.data(), "RIFF", 4);
  put_le(&header[4], float_header_size - 8 + data_size, 4);  // the bytes after this field
  std::memcpy(&header[8], "WAVEfmt ", 8);
  put_le(&header[16], 18, 4);  // the size of the format chunk
  put_le(&header[20], 3, 2);   // IEEE float
  put_le(&header[22], 1, 2);   // one channel
  put_le(&header[24], synth::sample_rate, 4);
  put_le(&header[28], synth::sample_rate * bytes_per_sample, 4);  // bytes per second
  put_le(&header[32], bytes_per_sample, 2);                       // bytes per sample
  put_le(&header[34], 32, 2);                                     // bits per sample
  put_le(&header[36], 0, 2);                                      // no extension
  std::memcpy(&header[38], "fact", 4);
  put_le(&header[42], 4, 4);
  put_le(&header[46], static_cast<std::uint32_t>(count), 4);  // samples
  std::memcpy(&header[50], "data", 4);
  put_le(&header[54], data_size, 4);
  return header;
}

}  // namespace

std::int64_t longest_stems() { return (std::int64_t{0xFFFFFFFF} - float_header_size) / 4; }

std::string stem_path(const std::string& dir, int part) {
  return dir + "/" + stem_names[static_cast<std::size_t>(part)];
}

Stems::Stems(const std::string& dir) : dir_(dir) {
  make_folder(dir, "stems");
  for (int part = 0; part < stem_count; ++part) {
    files_[static_cast<std::size_t>(part)].emplace(stem_path(dir, part));
  }
}

// Each part in a pass of its own over the span, in the mix's order, so that only one
// block of each is held at a time; the synthesizer costs little beside the writing.
void Stems::write(const synth::Synth& start, std::int64_t count) {
  static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");
  constexpr std::int32_t block = synth::step_samples;
  std::vector<std::int16_t> samples(block);
  std::array<std::vector<float>, stem_count> parts;
  for (auto& part : parts) part.resize(block);
  const synth::PartBuffers buffers{parts[0].data(),
                                   {parts[1].data(), parts[2].data(), parts[3].data()},
                                   parts[4].data()};
  for (int part = 0; part < stem_count; ++part) {
    Output& file = *files_[static_cast<std::size_t>(part)];
    const auto fail = [&](int error) {
      throw Failure(cannot_write(file.path(), error));
    };
    const auto header = float_wav_header(count);
    if (const int error = write_all(file.fd(), header.data(), header.size(), 0); error != 0) {
      fail(error);
    }
    auto state = std::make_unique<synth::Synth>(start);
    for (std::int64_t done = 0; done < count;) {
      stop_if_interrupted();
      const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(block, count - done));
      synth::render_parts(*state, samples.data(), buffers, n);
      const std::vector<float>& values = parts[static_cast<std::size_t>(part)];
      const auto size = static_cast<std::size_t>(n) * sizeof(float);
      if (const int error = write_all(file.fd(), values.data(), size, 0); error != 0) {
        fail(error);
      }
      done += n;
    }
  }
}

std::vector<Output*> Stems::outputs() {
  std::vector<Output*> all;
  for (auto& file : files_) all.push_back(&*file);
  return all;
}

}  // namespace capture
