// Swarmsong: opens the window, starts the music, then draws until Escape is pressed,
// the window is closed or SIGTERM or SIGINT comes (status 0, at any moment). Failures
// are told only by the exit status: 1 SDL cannot start, or its video driver would show
// nothing; 2 no audio device; 3 no window or GL context; 4 the X server went away,
// during start-up or while it played.
#include <SDL.h>

#include <cstdlib>

#include "app/audio.hpp"
#include "app/display_loss.hpp"
#include "app/drivers.hpp"
#include "app/events.hpp"
#include "app/stop_signals.hpp"
#include "frame/frame.hpp"
#include "scene/scene.hpp"
#include "synth/synth.hpp"

namespace {

enum ExitStatus { stopped = 0, sdl_failed = 1, audio_failed = 2, video_failed = 3, display_lost = 4 };

constexpr int bits_per_pixel = 32;
constexpr int driver_name_size = 32;  // bytes; SDL's driver names are short words
constexpr Uint16 audio_buffer_samples = synth::step_samples;

void open_audio(synth::Synth& playing) {
  SDL_AudioSpec wanted{};
  wanted.freq = synth::sample_rate;
  wanted.format = AUDIO_S16LSB;
  wanted.channels = 1;
  wanted.samples = audio_buffer_samples;
  wanted.callback = app::fill_audio;
  wanted.userdata = &playing;
  SDL_AudioSpec granted;  // not consulted: the synthesizer writes its own format regardless
  if (SDL_OpenAudio(&wanted, &granted) < 0) std::exit(audio_failed);
}

}  // namespace

int main(int, char**) {
  // Both before SDL opens its display, which may never answer or may go away while the
  // window is made.
  app::end_start_up_on_stop_signal(stopped);
  app::exit_when_display_lost(display_lost);
  if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO) < 0) std::exit(sdl_failed);
  std::atexit(SDL_Quit);
  // With no display to reach, SDL quietly falls back on a driver that draws offscreen:
  // the music would play from a program nobody can see or stop with Escape. Only a
  // user who asks for such a driver gets it.
  char driver[driver_name_size];
  if (SDL_VideoDriverName(driver, driver_name_size) == nullptr ||
      !app::video_driver_usable(driver, std::getenv("SDL_VIDEODRIVER"))) {
    std::exit(sdl_failed);
  }
  // Drawing without a GL context cannot be relied on, so stop before the music starts.
  app::begin_window_making(driver);
  if (SDL_SetVideoMode(frame::picture_width, frame::picture_height, bits_per_pixel, SDL_OPENGL) ==
      nullptr) {
    std::exit(video_failed);
  }
  app::end_window_making();
  // Mouse motion never ends the piece. Left on, a moving mouse fills SDL's small event
  // queue faster than one event a frame empties it, and an Escape press that arrives
  // then is dropped.
  SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
  // The score's track lengths are compile-time constants, ready before the device asks.
  // The state the music plays from, the audio thread's alone once the device opens;
  // static, as it is too large for a stack.
  static synth::Synth playing;
  app::hold_stop_signals();
  open_audio(playing);
  app::release_stop_signals();
  SDL_PauseAudio(0);  // the music starts here, before the scene is built
  // Kept, as the window is, for the process's life: static, so that what it holds is
  // still reachable when the process ends.
  static const scene::Scene scene = scene::init_scene();
  app::frame_loop_begins();

  const Uint32 start_tick = SDL_GetTicks();
  float scene_time = 0;
  while (!app::stop_requested()) {
    SDL_Event event;  // one event per frame at most: a queued Escape waits its turn
    if (SDL_PollEvent(&event) == 1 && app::ends_loop(event)) break;
    scene_time = frame::advance_scene_time(scene_time, SDL_GetTicks() - start_tick);
    frame::render_frame(scene, scene_time, frame::picture_width, frame::picture_height);
    SDL_GL_SwapBuffers();
    SDL_Delay(1);
  }
  SDL_CloseAudio();
  return 0;
}
