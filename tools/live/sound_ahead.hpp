// The soundtrack kept a little ahead of the pictures, slot by slot: rendered once, sent
// once to a connection that runs, and from a slot's first sample to one that starts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "synth/synth.hpp"

namespace live {

// The sound goes this far ahead of the pictures: ffmpeg reads a packet of sound (1024
// samples) before it takes a picture, and a picture larger than its pipe would otherwise
// wait on sound that waits on it.
inline constexpr std::int64_t sound_lead = synth::sample_rate / 10;

class SoundAhead {
 public:
  // The piece's sound from the first sample of frame first at fps.
  SoundAhead(std::int64_t first, int fps);
  // Renders on, to sound_lead past the end of frame's slot (frames come one after another).
  void render_slot(std::int64_t frame);
  // What a connection is sent with this slot: all that is kept from the slot's first
  // sample on, for one that starts on it; only what render_slot just rendered, for one
  // that runs.
  std::span<const std::int16_t> from_slot_start() const { return ahead_; }
  std::span<const std::int16_t> fresh() const { return std::span(ahead_).subspan(fresh_from_); }
  // The slot is over: its samples are no longer kept.
  void pass_slot();

 private:
  int fps_;
  std::unique_ptr<synth::Synth> synth_;
  std::vector<std::int16_t> ahead_;  // from ahead_from_ on
  std::int64_t ahead_from_;
  std::int64_t slot_end_ = 0;
  std::size_t fresh_from_ = 0;
};

}  // namespace live
