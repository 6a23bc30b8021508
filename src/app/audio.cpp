#include "app/audio.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "synth/synth.hpp"

namespace app {

void fill_audio(void* playing, Uint8* stream, int len) {
  synth::Synth& synth = *static_cast<synth::Synth*>(playing);
  std::array<std::int16_t, synth::step_samples> samples;  // longer requests take several rounds
  const int count = len / 2;
  for (int done = 0; done < count;) {
    const int n = std::min(count - done, static_cast<int>(samples.size()));
    synth::render(synth, samples.data(), n);
    for (int k = 0; k < n; ++k) {
      const auto bits = static_cast<std::uint16_t>(samples[k]);
      stream[2 * (done + k)] = static_cast<std::uint8_t>(bits & 0xff);
      stream[2 * (done + k) + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    done += n;
  }
}

}  // namespace app
