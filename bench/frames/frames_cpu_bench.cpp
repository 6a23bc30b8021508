// draw_frame's own CPU time: the scene's objects linked against a GL layer that does
// nothing (gl_noop.cpp), at the same scene times as bench_frames. Set beside the ms of a
// real frame there, this is the share of a frame the scene code adds to Mesa's work; the
// culled drawing's figure includes its culling.
#include <benchmark/benchmark.h>

#include "frame_times.hpp"
#include "scene/scene.hpp"

namespace {

void draw_frame_without_gl(benchmark::State& state) {
  static const scene::Scene scene = scene::init_scene();
  static std::int64_t frame = 0;
  for (auto _ : state) scene::draw_frame(scene, bench::frame_scene_time(frame++));
  state.counters["spheres_per_s"] = benchmark::Counter(
      1100 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The culled drawing's own work: the same, and the culling of every sphere's triangles.
void draw_frame_culled_without_gl(benchmark::State& state) {
  static const scene::Scene scene = scene::init_scene();
  static std::int64_t frame = 0;
  for (auto _ : state) scene::draw_frame_culled(scene, bench::frame_scene_time(frame++), 480);
  state.counters["spheres_per_s"] = benchmark::Counter(
      1100 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(draw_frame_without_gl)->Unit(benchmark::kMicrosecond);
BENCHMARK(draw_frame_culled_without_gl)->Unit(benchmark::kMicrosecond);
