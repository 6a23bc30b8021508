// LD_PRELOAD library that counts SDL_GL_SwapBuffers calls, for measuring a program's
// frame rate from outside it. At exit it prints, to standard error, the frames per
// second over the run after a warm-up of SWAP_COUNTER_WARMUP seconds (default 2).
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

const Clock::time_point loaded = Clock::now();
Clock::time_point first_counted, last_counted;
long counted = 0;  // swaps after the warm-up

double warmup_seconds() {
  const char* text = std::getenv("SWAP_COUNTER_WARMUP");
  return text != nullptr ? std::atof(text) : 2.0;
}

struct Report {
  ~Report() {
    if (counted < 2) {
      std::fprintf(stderr, "swap_counter: %ld frames after the warm-up, too few\n", counted);
      return;
    }
    const double seconds = std::chrono::duration<double>(last_counted - first_counted).count();
    std::fprintf(stderr, "swap_counter: %ld frames in %.2f s: %.1f frames per second\n",
                 counted - 1, seconds, static_cast<double>(counted - 1) / seconds);
  }
} report;

}  // namespace

extern "C" void SDL_GL_SwapBuffers() {
  static const auto real =
      reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "SDL_GL_SwapBuffers"));
  static const double warmup = warmup_seconds();
  real();
  const Clock::time_point now = Clock::now();
  if (std::chrono::duration<double>(now - loaded).count() < warmup) return;
  if (counted++ == 0) first_counted = now;
  last_counted = now;
}
