// How SIGTERM and SIGINT (Ctrl-C) end the piece, at any moment of its life.
#pragma once

namespace app {

// Takes SIGTERM and SIGINT over, each unless it was ignored when the program started
// (as a shell leaves SIGINT for a job in the background). Until frame_loop_begins, a
// stop signal ends the process at once with status: start-up may be blocked inside
// Xlib on a server that never answers, and no call in there can be interrupted and
// unwound, so _exit is the only sound end. Call it before SDL_Init, so that SDL, which
// takes over only signals left at their default, installs no handlers of its own.
void end_start_up_on_stop_signal(int status);

// From here on a stop signal only asks the frame loop to end (stop_requested), so that
// it ends as an Escape press does, the audio device closed and SDL shut down. Should
// that ending not come within a few seconds (a frame stuck on an X server that froze),
// the process ends at once with status all the same.
void frame_loop_begins();
bool stop_requested();

// Between these two calls the stop signals wait, blocked, and threads started then
// (the audio thread) inherit the block: a handler never runs on top of the callback.
void hold_stop_signals();
void release_stop_signals();

}  // namespace app
