// The capture tool's speed, side by side in one run: one context drawing, the PNG
// encoder, the soundtrack, and whole captures to PNG and to MP4 on one and on two
// contexts. Rates are per second of wall-clock time, as a capture is felt; the CPU time
// per frame counts every thread of this process and ffmpeg's, so it says what two
// cores could do even when the machine is busy.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "capture.hpp"
#include "synth/synth.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int width = 640;
constexpr int height = 480;
constexpr int fps = 60;
constexpr std::int64_t capture_frames = 240;  // four seconds of the piece

EGLDisplay display() {
  static const EGLDisplay d = capture::open_display();
  return d;
}

fs::path scratch_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "capture-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

// User and system seconds of this process's threads and of its waited-for children.
double cpu_seconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage use{};
    getrusage(who, &use);
    for (const timeval& t : {use.ru_utime, use.ru_stime}) {
      total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    }
  }
  return total;
}

// Counts frames from the first call on; the last call sets the counters.
struct FrameCounters {
  double cpu_start = cpu_seconds();

  void finish(benchmark::State& state, std::int64_t frames_per_iteration) const {
    const double frames = static_cast<double>(frames_per_iteration) *
                          static_cast<double>(state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(
        static_cast<double>(frames_per_iteration), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu_ms_per_frame"] = 1000 * (cpu_seconds() - cpu_start) / frames;
  }
};

void draw_one_context(benchmark::State& state) {
  capture::Offscreen o = capture::create_offscreen(display(), EGL_NO_CONTEXT, width, height);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height * 4));
  float scene_time = 10000;
  const FrameCounters counters;
  for (auto _ : state) {
    capture::draw_offscreen(o, scene_time, rgba.data());
    scene_time += 1000.0f / fps;
  }
  counters.finish(state, 1);
  capture::destroy_offscreen(o);
}

void encode_one_png(benchmark::State& state) {
  capture::Offscreen o = capture::create_offscreen(display(), EGL_NO_CONTEXT, width, height);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height * 4));
  capture::draw_offscreen(o, 10000, rgba.data());
  capture::destroy_offscreen(o);
  const FrameCounters counters;
  for (auto _ : state) benchmark::DoNotOptimize(capture::encode_png(rgba.data(), width, height));
  counters.finish(state, 1);
}

// Seconds of music rendered per second.
void render_soundtrack(benchmark::State& state) {
  constexpr std::int64_t samples = 10 * synth::sample_rate;
  for (auto _ : state) benchmark::DoNotOptimize(capture::render_soundtrack(samples));
  state.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(samples) / synth::sample_rate,
      benchmark::Counter::kIsIterationInvariantRate);
}

// The soundtrack of a benchmark capture, written where ffmpeg can mux it in.
std::string soundtrack_wav() {
  const std::string wav = (scratch_folder() / "sound.wav").string();
  capture::write_wav(wav, capture::render_soundtrack(capture_frames * synth::sample_rate / fps));
  return wav;
}

void capture_to_png(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const auto times = capture::frame_scene_times(capture_frames, fps);
  const fs::path folder = scratch_folder() / "frames";
  fs::create_directories(folder);
  const FrameCounters counters;
  for (auto _ : state) {
    capture::draw_frames(display(), times, width, height, jobs, true, [&](const capture::Frame& f) {
      capture::write_file((folder / capture::frame_file_name(f.index)).string(), f.png);
    });
  }
  counters.finish(state, capture_frames);
  fs::remove_all(folder);
}

void capture_to_mp4(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const auto times = capture::frame_scene_times(capture_frames, fps);
  const std::string wav = soundtrack_wav();
  const std::string video = (scratch_folder() / "video.mp4").string();
  const FrameCounters counters;
  for (auto _ : state) {
    capture::Encoder e = capture::start_encoder(video, video, wav, width, height, fps);
    capture::draw_frames(display(), times, width, height, jobs, false,
                         [&](const capture::Frame& f) { capture::encode_frame(e, f.rgba); });
    capture::finish_encoder(e);
  }
  counters.finish(state, capture_frames);
  fs::remove(wav);
  fs::remove(video);
}

// ffmpeg alone, fed one finished frame over and over: the encoder's share of a capture.
void encode_mp4_only(benchmark::State& state) {
  capture::Offscreen o = capture::create_offscreen(display(), EGL_NO_CONTEXT, width, height);
  capture::Frame frame;
  frame.rgba.resize(static_cast<std::size_t>(width * height * 4));
  capture::draw_offscreen(o, 10000, frame.rgba.data());
  capture::destroy_offscreen(o);
  const std::string wav = soundtrack_wav();
  const std::string video = (scratch_folder() / "video.mp4").string();
  const FrameCounters counters;
  for (auto _ : state) {
    capture::Encoder e = capture::start_encoder(video, video, wav, width, height, fps);
    for (std::int64_t n = 0; n < capture_frames; ++n) capture::encode_frame(e, frame.rgba);
    capture::finish_encoder(e);
  }
  counters.finish(state, capture_frames);
  fs::remove(wav);
  fs::remove(video);
}

double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Prints the usual table, then two contexts beside one, and what the figures mean for
// the whole score cycle at 60 fps to MP4. With repetitions the medians are compared and
// so are the best runs, the least disturbed by other work on the machine.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const auto value = [&](const char* name) {
        const auto c = run.counters.find(name);
        return c == run.counters.end() ? 0.0 : c->second.value;
      };
      Figures& f = figures_[run.run_name.function_name + "/" + run.run_name.args];
      if (run.run_type == Run::RT_Iteration && f.median_rate == 0) {
        f.median_rate = f.best_rate = value("frames_per_s");
        f.cpu_ms = value("cpu_ms_per_frame");
        f.realtime = value("realtime_factor");
      } else if (run.aggregate_name == "median") {
        f.median_rate = value("frames_per_s");
        f.cpu_ms = value("cpu_ms_per_frame");
        f.realtime = value("realtime_factor");
      } else if (run.aggregate_name == "max") {
        f.best_rate = value("frames_per_s");
      }
    }
  }

  void Finalize() override {
    std::printf("\n%-8s %16s %16s %13s %13s\n", "output", "1 context fps", "2 contexts fps",
                "ratio", "best ratio");
    for (const char* output : {"png", "mp4"}) {
      const Figures one = figures_[std::string("capture_to_") + output + "/1"];
      const Figures two = figures_[std::string("capture_to_") + output + "/2"];
      if (one.median_rate == 0 || two.median_rate == 0) continue;
      std::printf("%-8s %16.1f %16.1f %13.2f %13.2f\n", output, one.median_rate,
                  two.median_rate, two.median_rate / one.median_rate,
                  two.best_rate / one.best_rate);
    }
    const Figures mp4 = figures_["capture_to_mp4/2"];
    if (mp4.median_rate > 0) {
      const double frames = static_cast<double>(cycle_frames);
      const double plays = static_cast<double>(synth::cycle_samples) / synth::sample_rate;
      std::printf("\nwhole cycle, %.0f frames at 60 fps to MP4 on two contexts: %.0f s at the "
                  "median rate, %.0f s at the best (it plays %.1f s)\n",
                  frames, frames / mp4.median_rate, frames / mp4.best_rate, plays);
      std::printf("CPU per frame, drawing and ffmpeg together: %.1f ms, so at least %.0f s "
                  "on two otherwise idle cores\n",
                  mp4.cpu_ms, frames * mp4.cpu_ms / 1000 / 2);
    }
    const Figures sound = figures_["render_soundtrack/"];
    if (sound.realtime > 0) {
      std::printf("soundtrack: %.0f times faster than it plays\n", sound.realtime);
    }
    ConsoleReporter::Finalize();
  }

 private:
  struct Figures {
    double median_rate = 0;  // frames per second of wall-clock time
    double best_rate = 0;
    double cpu_ms = 0;       // per frame, every thread and ffmpeg
    double realtime = 0;     // seconds of music per second
  };
  std::map<std::string, Figures> figures_;
  static constexpr std::int64_t cycle_frames =
      (2 * synth::cycle_samples * 60 + synth::sample_rate) / (2 * synth::sample_rate);
};

}  // namespace

int main(int argc, char** argv) {
  const auto unit = benchmark::kMillisecond;
  benchmark::RegisterBenchmark("draw_one_context", draw_one_context)->UseRealTime()->Unit(unit)
      ->ComputeStatistics("max", largest);
  benchmark::RegisterBenchmark("encode_one_png", encode_one_png)->UseRealTime()->Unit(unit)
      ->ComputeStatistics("max", largest);
  benchmark::RegisterBenchmark("render_soundtrack", render_soundtrack)->UseRealTime()->Unit(unit)
      ->ComputeStatistics("max", largest);
  // A whole capture is one iteration: long enough to time, and it includes starting up.
  benchmark::RegisterBenchmark("encode_mp4_only", encode_mp4_only)->UseRealTime()->Unit(unit)
      ->Iterations(1)->ComputeStatistics("max", largest);
  for (auto* b : {benchmark::RegisterBenchmark("capture_to_png", capture_to_png),
                  benchmark::RegisterBenchmark("capture_to_mp4", capture_to_mp4)}) {
    b->Arg(1)->Arg(2)->UseRealTime()->Unit(unit)->Iterations(1)->ComputeStatistics("max", largest);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
