// The audio callback's load: the median and the worst of one score cycle of 4096-sample
// calls to fill_audio, against the 185.8 ms that each buffer lasts when it plays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "synth/synth.hpp"

namespace {

constexpr int buffer_samples = 4096;
constexpr int calls_per_cycle = static_cast<int>(synth::cycle_samples / buffer_samples);
constexpr double buffer_ms = 1000.0 * buffer_samples / synth::sample_rate;  // 185.8 ms

// One iteration is one call; a run is one whole cycle of calls, timed one by one by the
// wall clock, since a late buffer is late however the time was spent. Each run goes on
// from where the callback's own state stopped, as the device would.
void fill_audio_calls(benchmark::State& state) {
  static std::array<std::uint8_t, 2 * buffer_samples> stream;
  std::vector<double> call_ms;
  call_ms.reserve(calls_per_cycle);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    synth::fill_audio(nullptr, stream.data(), static_cast<int>(stream.size()));
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(stream.data());
    call_ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(call_ms.begin(), call_ms.end());
  const double median = call_ms[call_ms.size() / 2];
  const double worst = call_ms.back();
  state.counters["median_ms"] = median;
  state.counters["worst_ms"] = worst;
  state.counters["median_load_%"] = 100 * median / buffer_ms;
  state.counters["worst_load_%"] = 100 * worst / buffer_ms;
}

}  // namespace

BENCHMARK(fill_audio_calls)->Iterations(calls_per_cycle)->Unit(benchmark::kMillisecond);
