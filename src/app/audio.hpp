// The piece's sound as SDL's audio device takes it.
#pragma once

#include <SDL.h>

namespace app {

// SDL's audio callback: fills len bytes (len / 2 signed 16-bit little-endian samples)
// from the synthesizer state that playing points to, a synth::Synth handed to SDL as
// the callback's user data, and advances it. Safe on a real-time thread: no locks, no
// allocation.
void fill_audio(void* playing, Uint8* stream, int len);

}  // namespace app
