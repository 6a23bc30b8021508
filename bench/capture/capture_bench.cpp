// The capture tool's speed, side by side in one run: 300 frames at 60 fps drawn and
// read back on one context with nothing else (the yardstick), the same frames on one
// context per core with no waiting and nothing else (the most this machine can do), and
// whole captures of those frames to MP4 and to PNG as the tool makes them, with the parts
// alone beside them: ffmpeg fed one finished frame, the PNG encoder, the soundtrack.
// Rates are per second of wall-clock time, as a capture is felt; the CPU time per frame
// counts every thread of this process and ffmpeg's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/png.hpp"
#include "common/scene_clock.hpp"
#include "common/sound.hpp"
#include "common/startup.hpp"
#include "encoder.hpp"
#include "frame/frame.hpp"
#include "jobs.hpp"
#include "offscreen/offscreen.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "run.hpp"
#include "summary_reporter.hpp"
#include "synth/synth.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int width = frame::picture_width;
constexpr int height = frame::picture_height;
constexpr int fps = 60;
constexpr std::int64_t capture_frames = 300;  // five seconds of the piece
constexpr std::int64_t first_frame = 600;     // from ten seconds in, where both swarms move

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// The display as a default capture opens it: one context per core, Mesa's threads set
// to suit. Opened anew for every benchmark, since a whole capture closes it at its end.
offscreen::Display open_display() {
  offscreen::share_cores(cores());
  return offscreen::Display();
}

fs::path scratch_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "capture-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

const std::vector<float>& scene_times() {
  static const std::vector<float> times = common::frame_scene_times(first_frame, capture_frames, fps);
  return times;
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

// Draws and reads back frames i, i + step, ... of the benchmark's frames on a context of
// its own.
void draw_every(offscreen::Context& o, std::int64_t first, std::int64_t step) {
  o.make_current();
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(o.width()) * o.height() * 4);
  for (std::int64_t n = first; n < capture_frames; n += step) {
    o.draw(scene_times()[static_cast<std::size_t>(n)], rgba.data());
  }
  o.release();
}

// The benchmark's last frame, drawn on a context of its own, given up again.
std::vector<std::uint8_t> last_frame() {
  const offscreen::Display display = open_display();
  offscreen::Context o(display, width, height);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height * 4));
  o.draw(scene_times().back(), rgba.data());
  return rgba;
}

// jobs contexts, each drawing its share on a thread of its own: no delivery, no order,
// no output. With one, the yardstick; with one per core, the machine's limit.
void draw_alone(benchmark::State& state) {
  const auto jobs = static_cast<int>(state.range(0));
  const offscreen::Display display = open_display();
  std::vector<offscreen::Context> contexts;
  contexts.reserve(static_cast<std::size_t>(jobs));
  for (int i = 0; i < jobs; ++i) {
    contexts.emplace_back(display, width, height);
    draw_every(contexts.back(), 0, capture_frames);  // a first frame compiles the shaders
  }
  const FrameCounters counters;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < jobs; ++i) threads.emplace_back(draw_every, std::ref(contexts[i]), i, jobs);
    for (std::thread& t : threads) t.join();
  }
  counters.finish(state, capture_frames);
}

// One context drawing every tenth of the benchmark's frames supersampled N x N, read
// back averaged down to 640 x 480: what the smoother picture costs per frame.
void draw_supersampled(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  constexpr std::int64_t every = 10;
  const offscreen::Display display = open_display();
  offscreen::Context o(display, width, height, n);
  draw_every(o, 0, capture_frames);  // a first frame compiles the shaders
  const FrameCounters counters;
  for (auto _ : state) draw_every(o, 0, every);
  counters.finish(state, capture_frames / every);
}

void encode_one_png(benchmark::State& state) {
  const std::vector<std::uint8_t> rgba = last_frame();
  const FrameCounters counters;
  for (auto _ : state) benchmark::DoNotOptimize(common::encode_png(rgba.data(), width, height));
  counters.finish(state, 1);
}

// Seconds of music rendered per second.
void render_soundtrack(benchmark::State& state) {
  constexpr std::int64_t samples = 10 * synth::sample_rate;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    const auto sound = common::sound_at(0);
    common::write_raw_samples(null, "/dev/null", *sound, samples);
  }
  close(null);
  state.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(samples) / synth::sample_rate,
      benchmark::Counter::kIsIterationInvariantRate);
}

capture::Options capture_options() {
  capture::Options o;
  o.picture.fps = fps;
  // The span as the command line gives it, which the segments of an MP4 follow.
  o.span = common::span_between(first_frame * common::nanoseconds_per_second / fps,
                                 (first_frame + capture_frames) * common::nanoseconds_per_second / fps,
                                 fps);
  o.contexts = cores();
  return o;
}

// The whole capture as the tool makes it, soundtrack and all: one iteration is one run.
void capture_to(benchmark::State& state, const char* output) {
  capture::Options o = capture_options();
  const fs::path path = scratch_folder() / output;
  if (std::string(output) == "frames") {
    o.frames_dir = path.string();
  } else {
    o.video = capture::video_target(path.string());
  }
  const capture::CaptureJob job = capture::capture_job(o);
  const FrameCounters counters;
  for (auto _ : state) {
    std::int64_t frames_written = 0;
    capture::FoldersMade folders;
    capture::run_capture(job, frames_written, folders);
  }
  counters.finish(state, capture_frames);
  fs::remove_all(path);
}

// ffmpeg alone, fed one finished frame over and over: the encoder's share of a capture.
void encode_mp4_only(benchmark::State& state) {
  const std::vector<std::uint8_t> rgba = last_frame();
  const capture::Options options = capture_options();
  const std::string path = (scratch_folder() / "alone.mp4").string();
  const capture::VideoPrograms programs = capture::find_video_programs();
  const auto sound = common::sound_at(options.span.first_sample);
  const FrameCounters counters;
  for (auto _ : state) {
    capture::Output video(path);
    capture::Encoder e(programs, video, capture::codecs_for(path), options.span,
                       {width, height, options.picture.fps, options.picture.supersample}, options.encoding, *sound);
    for (std::int64_t n = 0; n < capture_frames; ++n) e.encode_frame(rgba);
    e.finish();
    video.commit();
  }
  counters.finish(state, capture_frames);
  fs::remove(path);
}

double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

struct Figures {
  double rate = 0;      // frames per second of wall-clock time
  double cpu_ms = 0;    // per frame, every thread and ffmpeg
  double realtime = 0;  // seconds of music per second
};

Figures read_figures(const benchmark::BenchmarkReporter::Run& run) {
  const auto value = [&](const char* name) {
    const auto c = run.counters.find(name);
    return c == run.counters.end() ? 0.0 : c->second.value;
  };
  return {value("frames_per_s"), value("cpu_ms_per_frame"), value("realtime_factor")};
}

// The capture against the yardstick and against the limit, and what that means for the
// whole score cycle at 60 fps to MP4. With repetitions the medians are compared and so
// are the best runs, the least disturbed by other work.
void print_summary(const bench::FiguresByName<Figures>& figures) {
  const auto* one = bench::find(figures, "draw_alone/1");
  const auto* limit = bench::find(figures, "draw_alone/" + std::to_string(cores()));
  std::printf("\ntime of %lld frames against one context drawing them alone (lower is faster)\n",
              static_cast<long long>(capture_frames));
  std::printf("%-34s %10s %10s %12s\n", "", "fps", "ratio", "best ratio");
  const auto row = [&](const std::string& label, const bench::MedianAndBest<Figures>* f) {
    if (f == nullptr || one == nullptr) return;
    std::printf("%-34s %10.1f %10.3f %12.3f\n", label.c_str(), f->median.rate,
                one->median.rate / f->median.rate, one->best.rate / f->best.rate);
  };
  row("one context alone", one);
  row(std::to_string(cores()) + " contexts alone (the limit)", limit);
  const auto* mp4 = bench::find(figures, "capture_to_mp4");
  row("capture to MP4", mp4);
  row("capture to PNG", bench::find(figures, "capture_to_png"));
  if (mp4 != nullptr && limit != nullptr) {
    std::printf("capture to MP4 against the limit: %.3f of its speed (best %.3f)\n",
                mp4->median.rate / limit->median.rate, mp4->best.rate / limit->best.rate);
    constexpr std::int64_t cycle_frames =
        (2 * synth::cycle_samples * 60 + synth::sample_rate) / (2 * synth::sample_rate);
    const double frames = static_cast<double>(cycle_frames);
    const double plays = static_cast<double>(synth::cycle_samples) / synth::sample_rate;
    std::printf("\nwhole cycle, %.0f frames at 60 fps to MP4: %.0f s at the median rate, "
                "%.0f s at the best (it plays %.1f s)\n",
                frames, frames / mp4->median.rate, frames / mp4->best.rate, plays);
    std::printf("CPU per frame, drawing and ffmpeg together: %.1f ms\n", mp4->median.cpu_ms);
  }
  if (const auto* plain = bench::find(figures, "draw_supersampled/1")) {
    std::printf("\n%-22s %14s %12s\n", "supersampled, 640x480", "ms per frame", "times N=1");
    for (int n = 1; n <= 4; ++n) {
      const auto* f = bench::find(figures, "draw_supersampled/" + std::to_string(n));
      if (f == nullptr) continue;
      std::printf("N = %-18d %14.1f %12.2f\n", n, 1000 / f->median.rate,
                  plain->median.rate / f->median.rate);
    }
  }
  if (const auto* sound = bench::find(figures, "render_soundtrack")) {
    std::printf("soundtrack: %.0f times faster than it plays\n", sound->median.realtime);
  }
}

}  // namespace

int main(int argc, char** argv) {
  common::reuse_large_blocks();  // as the tool does
  const auto unit = benchmark::kMillisecond;
  benchmark::RegisterBenchmark("encode_one_png", encode_one_png)->UseRealTime()->Unit(unit)
      ->ComputeStatistics("max", largest);
  benchmark::RegisterBenchmark("render_soundtrack", render_soundtrack)->UseRealTime()->Unit(unit)
      ->ComputeStatistics("max", largest);
  // A whole run of frames is one iteration: long enough to time, and it includes starting up.
  for (auto* b : {benchmark::RegisterBenchmark("draw_alone", draw_alone)->Arg(1)->Arg(cores()),
                  benchmark::RegisterBenchmark("draw_supersampled", draw_supersampled)
                      ->Arg(1)->Arg(2)->Arg(3)->Arg(4),
                  benchmark::RegisterBenchmark("encode_mp4_only", encode_mp4_only),
                  benchmark::RegisterBenchmark("capture_to_mp4", capture_to, "video.mp4"),
                  benchmark::RegisterBenchmark("capture_to_png", capture_to, "frames")}) {
    b->UseRealTime()->Unit(unit)->Iterations(1)->ComputeStatistics("max", largest);
  }
  return bench::run_with_summary(argc, argv, "max", read_figures, print_summary);
}
