// The synthesizer against its floor, side by side in one run: both render the same
// samples in 4096-sample buffers, and the closing table gives each one's ratio to the floor.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>

#include "floor.hpp"
#include "synth/synth.hpp"

namespace {

constexpr std::int32_t buffer_samples = 4096;  // one audio callback's worth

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

// Prints the usual table, then each synth/RANGE beside floor/RANGE. With repetitions
// the medians are compared; otherwise the last run of each.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const std::string name = run.run_name.str();
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && !median)) continue;
      if (median || !has_median_[name]) {
        seconds_per_iteration_[name] =
            run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
      has_median_[name] = has_median_[name] || median;
    }
  }

  void Finalize() override {
    std::printf("\n%-15s %12s %12s %8s %10s\n", "range", "synth ns/smp", "floor ns/smp",
                "ratio", "realtime x");
    for (const Range& r : ranges) {
      const auto synth = seconds_per_iteration_.find(std::string("synth/") + r.name);
      const auto floor = seconds_per_iteration_.find(std::string("floor/") + r.name);
      if (synth == seconds_per_iteration_.end() || floor == seconds_per_iteration_.end()) continue;
      const auto samples = static_cast<double>(range_samples(r.steps));
      std::printf("%-15s %12.1f %12.1f %8.3f %10.0f\n", r.name, synth->second / samples * 1e9,
                  floor->second / samples * 1e9, synth->second / floor->second,
                  samples / synth::sample_rate / synth->second);
    }
    ConsoleReporter::Finalize();
  }

 private:
  std::map<std::string, double> seconds_per_iteration_;  // CPU time
  std::map<std::string, bool> has_median_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Range& r : ranges) {
    benchmark::RegisterBenchmark((std::string("synth/") + r.name).c_str(), render_synth, r.steps)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("floor/") + r.name).c_str(), render_floor, r.steps)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
