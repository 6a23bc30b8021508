// The program's frame drawn by real Mesa (llvmpipe) with no display, beside a frame
// that only clears: the same offscreen framebuffer, the same run, each frame finished
// with glFinish so the rasterizer threads' work is counted. Times are wall-clock; the
// CPU time counts every thread of the process, llvmpipe's included.
#include <GL/gl.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <utility>

#include "frame/frame.hpp"
#include "offscreen/offscreen.hpp"
#include "frame_times.hpp"
#include "summary_reporter.hpp"

namespace {

constexpr int width = frame::picture_width;
constexpr int height = frame::picture_height;

// One context for the whole run, with one frame drawn; nullptr, after a message, when
// EGL gives none. Kept to the end of the process, as the program keeps its window.
const offscreen::Context* offscreen() {
  static const offscreen::Context* made = []() -> const offscreen::Context* {
    try {
      static const offscreen::Display display;
      static const offscreen::Context o(display, width, height);
      // llvmpipe compiles its shaders at the first frame, which a short run would count.
      frame::render_frame(o.scene(), 0, width, height);
      glFinish();
      return &o;
    } catch (const offscreen::Error& failure) {
      std::fprintf(stderr, "bench_frames: %s\n", failure.what());
      return nullptr;
    }
  }();
  return made;
}

void scene_frame(benchmark::State& state) {
  if (offscreen() == nullptr) return state.SkipWithError("no offscreen GL context");
  static std::int64_t frame_number = 0;  // runs go on through the piece, not back to its start
  for (auto _ : state) {
    frame::render_frame(offscreen()->scene(), bench::frame_scene_time(frame_number++), width,
                        height);
    glFinish();
  }
}

// Everything render_frame does before the scene: the floor of a frame's GL work.
void clear_only_frame(benchmark::State& state) {
  if (offscreen() == nullptr) return state.SkipWithError("no offscreen GL context");
  for (auto _ : state) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glViewport(0, 0, width, height);
    glFinish();
  }
}

// Wall-clock and process CPU milliseconds per frame. On a busy machine the wall clock
// stretches while the CPU time holds.
struct FrameMs {
  double wall_ms = 0;
  double cpu_ms = 0;  // every thread of the process
};

FrameMs frame_ms(const benchmark::BenchmarkReporter::Run& run) {
  const double to_ms = 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
  return {run.GetAdjustedRealTime() * to_ms, run.GetAdjustedCPUTime() * to_ms};
}

// The two frames side by side, medians with repetitions, the one run otherwise.
void print_frames(const bench::FiguresByName<FrameMs>& times) {
  const auto* scene = bench::find(times, "frame/scene");
  const auto* clear = bench::find(times, "frame/clear_only");
  if (scene == nullptr || clear == nullptr) return;
  std::printf("\n%-12s %10s %10s %10s\n", "frame", "wall ms", "per second", "CPU ms");
  for (const auto& [name, t] :
       {std::pair{"scene", scene->median}, std::pair{"clear_only", clear->median}}) {
    std::printf("%-12s %10.3f %10.1f %10.3f\n", name, t.wall_ms, 1e3 / t.wall_ms, t.cpu_ms);
  }
  std::printf("scene frame / clear-only frame: %.1f (wall), %.1f (CPU)\n",
              scene->median.wall_ms / clear->median.wall_ms,
              scene->median.cpu_ms / clear->median.cpu_ms);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("frame/scene", scene_frame)
      ->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("frame/clear_only", clear_only_frame)
      ->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
  return bench::run_with_summary(argc, argv, "", frame_ms, print_frames);
}
