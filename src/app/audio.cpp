/*
 * Passes each SDL audio request to the synthesizer's byte renderer.
 */
#include "app/audio.hpp"

#include "synth/synth.hpp"

namespace app {

void fill_audio(void* playing, Uint8* stream, int len) {
  synth::render_bytes(*static_cast<synth::Synth*>(playing), stream, len);
}

}  // namespace app
