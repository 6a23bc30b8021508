// The music in parts: the melody, the three chord voices and the bass, each in a 32-bit
// float WAV of its own in one folder, as the synthesizer's render_parts gives them.
#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <vector>

#include "common/interrupt.hpp"
#include "common/sound.hpp"
#include "common/writes.hpp"
#include "stems.hpp"
#include "synth/synth.hpp"

namespace capture {

using common::WavSamples;
using common::stop_if_interrupted;
using common::wav_header;
using common::write_all;
namespace {

constexpr std::array<const char*, stem_count> stem_names = {
    "melody.wav", "chord1.wav", "chord2.wav", "chord3.wav", "bass.wav"};

}  // namespace

std::string stem_path(const std::string& dir, int part) {
  return dir + "/" + stem_names[static_cast<std::size_t>(part)];
}

Stems::Stems(const std::string& dir, FoldersMade& folders) : dir_(dir) {
  make_folder(dir, "stems", folders);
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
    const std::vector<std::uint8_t> header = wav_header(WavSamples::float32, count);
    write_all(file.fd(), header.data(), header.size(), file.path());
    auto state = std::make_unique<synth::Synth>(start);
    for (std::int64_t done = 0; done < count;) {
      stop_if_interrupted();
      const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(block, count - done));
      synth::render_parts(*state, samples.data(), buffers, n);
      const std::vector<float>& values = parts[static_cast<std::size_t>(part)];
      const auto size = static_cast<std::size_t>(n) * sizeof(float);
      write_all(file.fd(), values.data(), size, file.path());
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
