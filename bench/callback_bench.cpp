// The audio callback's load: the median and the worst of one score cycle of calls to
// synth::render_bytes, the whole of the callback's work, for one score step each,
// against the 185.8 ms that each buffer lasts when it plays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <vector>

#include "synth/synth.hpp"

namespace {

constexpr int buffer_samples = synth::step_samples;  // as the program asks of the device
constexpr int calls_per_cycle = static_cast<int>(synth::cycle_samples / buffer_samples);
constexpr double buffer_ms = 1000.0 * buffer_samples / synth::sample_rate;  // 185.8 ms

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return 1e3 * static_cast<double>(now.tv_sec) + 1e-6 * static_cast<double>(now.tv_nsec);
}

// One iteration is one call; a run is one whole cycle of calls, timed one by one. The
// wall clock is what counts, since a late buffer is late however the time was spent;
// the thread's CPU time beside it tells the synthesizer's work from the machine's
// other load. Each run goes on from where the callback's own state stopped, as the
// device would.
void fill_audio_calls(benchmark::State& state) {
  static std::array<std::uint8_t, 2 * buffer_samples> stream;
  static synth::Synth playing;
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;
  wall_ms.reserve(calls_per_cycle);
  cpu_ms.reserve(calls_per_cycle);
  for (auto _ : state) {
    const double cpu_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    synth::render_bytes(playing, stream.data(), static_cast<std::int32_t>(stream.size()));
    const auto stop = std::chrono::steady_clock::now();
    cpu_ms.push_back(thread_cpu_ms() - cpu_start);
    benchmark::DoNotOptimize(stream.data());
    wall_ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(wall_ms.begin(), wall_ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  const double median = wall_ms[wall_ms.size() / 2];
  const double worst = wall_ms.back();
  state.counters["median_ms"] = median;
  state.counters["worst_ms"] = worst;
  state.counters["worst_cpu_ms"] = cpu_ms.back();
  state.counters["median_load_%"] = 100 * median / buffer_ms;
  state.counters["worst_load_%"] = 100 * worst / buffer_ms;
}

}  // namespace

BENCHMARK(fill_audio_calls)->Iterations(calls_per_cycle)->Unit(benchmark::kMillisecond);
