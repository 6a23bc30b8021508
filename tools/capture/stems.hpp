// The music in parts, one WAV a part, for mixing elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outputs.hpp"

namespace synth {
struct Synth;
}

namespace capture {

// melody.wav, chord1.wav, chord2.wav, chord3.wav and bass.wav, in the mix's order.
inline constexpr int stem_count = 5;
std::string stem_path(const std::string& dir, int part);

// The five parts of the soundtrack in a folder, each a 32-bit float WAV, mono at 22050 Hz,
// 1.0 at 16-bit full scale. Made with the folder and opened as outputs (each a pending file
// or a stream) before anything is rendered; commit gives the files their names.
class Stems {
 public:
  Stems(const std::string& dir, FoldersMade& folders);
  // count samples of each part from the synthesizer state start.
  void write(const synth::Synth& start, std::int64_t count);
  // The five files, for committing them with the other outputs.
  std::vector<Output*> outputs();

 private:
  std::string dir_;
  std::array<std::optional<Output>, stem_count> files_;
};

}  // namespace capture
