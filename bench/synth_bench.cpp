// The synthesizer against its floor, side by side in one run: both render the same
// samples, one score step per buffer, and the closing table gives each one's ratio to
// the floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "floor.hpp"
#include "summary_reporter.hpp"
#include "synth/synth.hpp"

namespace {

constexpr std::int32_t buffer_samples = synth::step_samples;  // one audio callback's worth

struct Range {
  const char* name;
  bench::StepRange steps;
};

constexpr std::array<Range, 2> ranges = {{{"whole_cycle", bench::whole_cycle},
                                          {"steps_256_383", bench::all_four_parts}}};

std::int64_t first_clock(bench::StepRange r) { return r.first_step << synth::step_shift; }
std::int64_t range_samples(bench::StepRange r) {
  return (r.end_step - r.first_step) << synth::step_shift;
}

// Seconds per sample and seconds of music per second of one core, from the CPU time.
void set_sample_counters(benchmark::State& state, bench::StepRange r) {
  const auto samples = static_cast<double>(range_samples(r));
  using benchmark::Counter;
  state.counters["time_per_sample"] =
      Counter(samples, Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["realtime_factor"] =
      Counter(samples / synth::sample_rate, Counter::kIsIterationInvariantRate);
}

// One iteration plays the whole range once, so every step of it weighs the same.
void render_synth(benchmark::State& state, bench::StepRange r) {
  static synth::Synth synth;  // 640 KiB of echo lines: static, not on the stack
  static std::array<std::int16_t, buffer_samples> buffer;
  synth = synth::Synth{};
  for (auto _ : state) {
    synth.sample_clock = first_clock(r);
    for (std::int64_t n = 0; n < range_samples(r); n += buffer_samples) {
      synth::render(synth, buffer.data(), buffer_samples);
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
    }
  }
  set_sample_counters(state, r);
}

void render_floor(benchmark::State& state, bench::StepRange r) {
  for (auto _ : state) {
    double sum = 0;
    for (std::int64_t n = 0; n < range_samples(r); n += buffer_samples) {
      sum += bench::floor_samples(first_clock(r) + n, buffer_samples);
    }
    benchmark::DoNotOptimize(sum);
  }
  set_sample_counters(state, r);
}

// Seconds of CPU time per pass over the range.
double pass_seconds(const benchmark::BenchmarkReporter::Run& run) {
  return run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
}

// Each synth/RANGE beside floor/RANGE. With repetitions the medians are compared, and so
// are the fastest runs, the least disturbed by other work on the machine; with one run,
// that run.
void print_ratios(const bench::FiguresByName<double>& seconds) {
  std::printf("\n%-14s %13s %13s %7s %11s %11s\n", "range", "synth ns/smp", "floor ns/smp",
              "ratio", "best ratio", "realtime x");
  for (const Range& r : ranges) {
    const auto* s = bench::find(seconds, std::string("synth/") + r.name);
    const auto* f = bench::find(seconds, std::string("floor/") + r.name);
    if (s == nullptr || f == nullptr) continue;
    const auto samples = static_cast<double>(range_samples(r.steps));
    std::printf("%-14s %13.1f %13.1f %7.3f %11.3f %11.0f\n", r.name, s->median / samples * 1e9,
                f->median / samples * 1e9, s->median / f->median, s->best / f->best,
                samples / synth::sample_rate / s->median);
  }
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  for (const Range& r : ranges) {
    benchmark::RegisterBenchmark((std::string("synth/") + r.name).c_str(), render_synth, r.steps)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", fastest);
    benchmark::RegisterBenchmark((std::string("floor/") + r.name).c_str(), render_floor, r.steps)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", fastest);
  }
  return bench::run_with_summary(argc, argv, "min", pass_seconds, print_ratios);
}
