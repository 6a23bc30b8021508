// The console reporter of the benchmarks that close with a table of their own: it keeps
// each benchmark's figures at the median of its repetitions and at its best, so that the
// closing table can set benchmarks side by side; and the main those benchmarks share.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// With repetitions, the median and the best of them; with one run, that run for both.
template <typename Figures>
struct MedianAndBest {
  Figures median{};
  Figures best{};
};

// By benchmark name and arguments, as "synth/whole_cycle" or "capture_to_mp4/2".
template <typename Figures>
using FiguresByName = std::map<std::string, MedianAndBest<Figures>>;

// The figures of the benchmark called name, or nullptr when it did not run.
template <typename Figures>
const MedianAndBest<Figures>* find(const FiguresByName<Figures>& figures,
                                   const std::string& name) {
  const auto found = figures.find(name);
  return found == figures.end() ? nullptr : &found->second;
}

// Prints the usual table as the runs come and, at the end, calls print_summary with the
// figures that read took from each run. The best run is the statistic best_statistic,
// which the benchmarks register themselves ("min" of times, "max" of rates); leave it
// empty when only medians are wanted. A run that failed is left out.
template <typename Figures>
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using Read = Figures (*)(const Run& run);
  using PrintSummary = void (*)(const FiguresByName<Figures>& figures);

  SummaryReporter(std::string best_statistic, Read read, PrintSummary print_summary)
      : ConsoleReporter(OO_Tabular),
        best_statistic_(std::move(best_statistic)),
        read_(read),
        print_summary_(print_summary) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& args = run.run_name.args;
      MedianAndBest<Figures>& f =
          figures_[run.run_name.function_name + (args.empty() ? "" : "/" + args)];
      if (run.run_type == Run::RT_Iteration) {
        f.median = f.best = read_(run);
      } else if (run.aggregate_name == "median") {
        f.median = read_(run);
      } else if (!best_statistic_.empty() && run.aggregate_name == best_statistic_) {
        f.best = read_(run);
      }
    }
  }

  void Finalize() override {
    print_summary_(figures_);
    ConsoleReporter::Finalize();
  }

 private:
  std::string best_statistic_;
  Read read_;
  PrintSummary print_summary_;
  FiguresByName<Figures> figures_;
};

// The rest of such a benchmark's main, once it has registered its benchmarks: takes
// Google Benchmark's options from the command line and runs what they select through a
// SummaryReporter made of the other three arguments. The exit status: 1 for an argument
// it does not know, else 0.
template <typename Figures>
int run_with_summary(int argc, char** argv, std::string best_statistic,
                     Figures (*read)(const benchmark::BenchmarkReporter::Run& run),
                     void (*print_summary)(const FiguresByName<Figures>& figures)) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter<Figures> reporter(std::move(best_statistic), read, print_summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
