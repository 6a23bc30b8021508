/*
 * Keeps synthesized samples from the current slot's first sample to sound_lead past its end:
 * render_slot synthesizes only the new tail and pass_slot drops the finished slot, so the two
 * alternate frame by frame.
 */
#include "sound_ahead.hpp"

#include "common/sound.hpp"
#include "common/span.hpp"

namespace live {

SoundAhead::SoundAhead(std::int64_t first, int fps)
    : fps_(fps),
      synth_(common::sound_at(common::first_sample_of_frame(first, fps))),
      ahead_from_(common::first_sample_of_frame(first, fps)) {}

void SoundAhead::render_slot(std::int64_t frame) {
  slot_end_ = common::first_sample_of_frame(frame + 1, fps_);
  fresh_from_ = ahead_.size();
  // Samples kept from before stay as they are; only the added ones are rendered.
  ahead_.resize(static_cast<std::size_t>(slot_end_ + sound_lead - ahead_from_));
  synth::render(*synth_, ahead_.data() + fresh_from_, static_cast<std::int32_t>(ahead_.size() - fresh_from_));
}

void SoundAhead::pass_slot() {
  ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(slot_end_ - ahead_from_));
  ahead_from_ = slot_end_;
  fresh_from_ = ahead_.size();
}

}  // namespace live
