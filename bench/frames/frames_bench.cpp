// The program's frame drawn by real Mesa (llvmpipe) with no display, beside a frame
// that only clears: the same offscreen framebuffer, the same run, each frame finished
// with glFinish so the rasterizer threads' work is counted. Times are wall-clock; the
// CPU time counts every thread of the process, llvmpipe's included. The plain drawing,
// the piece's, and the culled one, the tools', side by side, at the window's size and at
// three times it.
#include <GL/gl.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <tuple>
#include <utility>

#include "frame/frame.hpp"
#include "offscreen/offscreen.hpp"
#include "frame_times.hpp"
#include "summary_reporter.hpp"

namespace {

constexpr int width = frame::picture_width;
constexpr int height = frame::picture_height;

// One context a scale for the whole run, with one frame drawn; nullptr, after a message,
// when EGL gives none. Kept to the end of the process, as the program keeps its window.
const offscreen::Context* offscreen(int scale = 1) {
  static const offscreen::Display* display = []() -> const offscreen::Display* {
    try {
      return new offscreen::Display();
    } catch (const offscreen::Error& failure) {
      std::fprintf(stderr, "bench_frames: %s\n", failure.what());
      return nullptr;
    }
  }();
  static const offscreen::Context* made[4] = {};
  if (display == nullptr) return nullptr;
  if (made[scale] == nullptr) {
    try {
      const auto* o = new offscreen::Context(*display, width * scale, height * scale);
      // llvmpipe compiles its shaders at the first frame, which a short run would count.
      for (const frame::Drawing d : {frame::Drawing::plain, frame::Drawing::culled}) {
        frame::render_frame(o->scene(), 0, width * scale, height * scale, d);
      }
      glFinish();
      made[scale] = o;
    } catch (const offscreen::Error& failure) {
      std::fprintf(stderr, "bench_frames: %s\n", failure.what());
      return nullptr;
    }
  }
  made[scale]->make_current();
  return made[scale];
}

void scene_frame(benchmark::State& state, int scale, frame::Drawing drawing) {
  const offscreen::Context* o = offscreen(scale);
  if (o == nullptr) return state.SkipWithError("no offscreen GL context");
  // Runs go on through the piece, not back to its start; each drawing at each scale keeps
  // its own count, so both see the same frames.
  static std::int64_t frame_numbers[4][2] = {};
  std::int64_t& frame_number = frame_numbers[scale][drawing == frame::Drawing::culled];
  for (auto _ : state) {
    frame::render_frame(o->scene(), bench::frame_scene_time(frame_number++), width * scale,
                        height * scale, drawing);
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

// The frames side by side, medians with repetitions, the one run otherwise.
void print_frames(const bench::FiguresByName<FrameMs>& times) {
  const auto* clear = bench::find(times, "frame/clear_only");
  std::printf("\n%-24s %10s %10s %10s\n", "frame", "wall ms", "per second", "CPU ms");
  for (const char* name : {"frame/scene", "frame/scene_culled", "frame/scene_1920x1440",
                           "frame/scene_culled_1920x1440", "frame/clear_only"}) {
    const auto* t = bench::find(times, name);
    if (t == nullptr) continue;
    std::printf("%-24s %10.3f %10.1f %10.3f\n", name + 6, t->median.wall_ms,
                1e3 / t->median.wall_ms, t->median.cpu_ms);
  }
  const auto* scene = bench::find(times, "frame/scene");
  if (scene != nullptr && clear != nullptr) {
    std::printf("scene frame / clear-only frame: %.1f (wall), %.1f (CPU)\n",
                scene->median.wall_ms / clear->median.wall_ms,
                scene->median.cpu_ms / clear->median.cpu_ms);
  }
  for (const auto& [plain_name, culled_name] :
       {std::pair{"frame/scene", "frame/scene_culled"},
        std::pair{"frame/scene_1920x1440", "frame/scene_culled_1920x1440"}}) {
    const auto* plain = bench::find(times, plain_name);
    const auto* culled = bench::find(times, culled_name);
    if (plain == nullptr || culled == nullptr) continue;
    std::printf("%s / %s: %.3f (wall), %.3f (CPU)\n", culled_name + 6, plain_name + 6,
                culled->median.wall_ms / plain->median.wall_ms,
                culled->median.cpu_ms / plain->median.cpu_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using frame::Drawing;
  for (const auto& [name, scale, drawing] :
       {std::tuple{"frame/scene", 1, Drawing::plain}, std::tuple{"frame/scene_culled", 1, Drawing::culled},
        std::tuple{"frame/scene_1920x1440", 3, Drawing::plain},
        std::tuple{"frame/scene_culled_1920x1440", 3, Drawing::culled}}) {
    benchmark::RegisterBenchmark(name, scene_frame, scale, drawing)
        ->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("frame/clear_only", clear_only_frame)
      ->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
  return bench::run_with_summary(argc, argv, "", frame_ms, print_frames);
}
