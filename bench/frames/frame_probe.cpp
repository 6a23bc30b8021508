// frame_probe: a library LD_PRELOADed into a program that shows its frames with SDL 1.2's
// SDL_GL_SwapBuffers (the real swarmsong, or frames_clear_and_swap), to measure it from
// outside: how soon the first frame is swapped, how many follow, the CPU they cost and
// the memory the process peaks at. Read from the environment:
//
//   SWARMSONG_PROBE_EXEC_TIME=T   the wall-clock time, in seconds since the epoch, at
//                                 which the program was exec'd (bash's $EPOCHREALTIME
//                                 just before exec)
//   SWARMSONG_PROBE_WARMUP=S      seconds after the first swap left out of the count
//                                 (default 2)
//   SWARMSONG_PROBE_FIRST_ONLY=1  ends the program with exit(0) right after its first swap
//
// At exit it prints one line to standard error:
//   frame_probe: first_swap_ms=F first_swap_cpu_ms=G frames=N seconds=S fps=R
//                cpu_percent=C hwm_kib=M        (on one line)
// first_swap_ms is -1 without SWARMSONG_PROBE_EXEC_TIME; first_swap_cpu_ms is the CPU
// time the process had used by then, which a busy machine stretches less than the wall
// clock; cpu_percent is the CPU time over the counted frames, in % of one core. CPU
// times are of all the process's threads.
#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

double env_number(const char* name, double otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] != '\0' ? std::strtod(text, nullptr) : otherwise;
}

double seconds_of(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double cpu_seconds() {  // user and system time of every thread of the process
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
}

long peak_resident_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(status);
  return kib;
}

struct Probe {
  double exec_time = env_number("SWARMSONG_PROBE_EXEC_TIME", -1);  // epoch seconds
  double warmup = env_number("SWARMSONG_PROBE_WARMUP", 2);            // seconds
  bool first_only = env_number("SWARMSONG_PROBE_FIRST_ONLY", 0) != 0;

  double first_swap_ms = -1;
  double first_swap_cpu_ms = -1;
  double first_swap = -1;  // monotonic seconds
  long counted = 0;        // swaps after the warm-up
  double count_start = 0, count_end = 0, cpu_start = 0, cpu_end = 0;

  void swapped() {
    const double now = seconds_of(CLOCK_MONOTONIC);
    if (first_swap < 0) {
      first_swap = now;
      if (exec_time >= 0) first_swap_ms = (seconds_of(CLOCK_REALTIME) - exec_time) * 1e3;
      first_swap_cpu_ms = cpu_seconds() * 1e3;
      if (first_only) std::exit(0);
      return;
    }
    if (now - first_swap < warmup) return;
    if (counted++ == 0) {
      count_start = now;
      cpu_start = cpu_seconds();
    }
    count_end = now;
    cpu_end = cpu_seconds();
  }

  ~Probe() {
    const long frames = counted > 0 ? counted - 1 : 0;  // intervals between counted swaps
    const double seconds = count_end - count_start;
    const double fps = seconds > 0 ? static_cast<double>(frames) / seconds : 0;
    const double cpu_percent = seconds > 0 ? (cpu_end - cpu_start) / seconds * 100 : 0;
    std::fprintf(stderr,
                 "frame_probe: first_swap_ms=%.1f first_swap_cpu_ms=%.1f frames=%ld "
                 "seconds=%.2f fps=%.1f cpu_percent=%.0f hwm_kib=%ld\n",
                 first_swap_ms, first_swap_cpu_ms, frames, seconds, fps, cpu_percent, peak_resident_kib());
  }
} probe;

}  // namespace

extern "C" void SDL_GL_SwapBuffers() {
  static const auto real = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "SDL_GL_SwapBuffers"));
  real();
  probe.swapped();
}
