// LD_PRELOAD library that counts SDL_GL_SwapBuffers calls, for measuring a program's
// frame rate from outside it. At exit it prints, to standard error, the frames per
// second over the run after a warm-up of SWAP_COUNTER_WARMUP seconds (default 2), and
// the CPU time the process (all its threads) spent per frame, which a busy machine
// disturbs less than the rate.
#include <dlfcn.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

const Clock::time_point loaded = Clock::now();
Clock::time_point first_counted, last_counted;
double first_cpu, last_cpu;  // process CPU seconds at those swaps
long counted = 0;            // swaps after the warm-up

double process_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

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
    const auto frames = static_cast<double>(counted - 1);
    std::fprintf(stderr,
                 "swap_counter: %ld frames in %.2f s: %.1f frames per second, "
                 "%.2f ms of CPU per frame\n",
                 counted - 1, seconds, frames / seconds, (last_cpu - first_cpu) * 1e3 / frames);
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
  const double cpu = process_cpu_seconds();
  if (counted++ == 0) {
    first_counted = now;
    first_cpu = cpu;
  }
  last_counted = now;
  last_cpu = cpu;
}
