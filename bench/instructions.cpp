// A fixed workload for counting instructions under callgrind, where Google Benchmark's
// timed iteration counts would not repeat:
//   synth_instructions synth|floor FIRST_STEP END_STEP
// renders the steps [FIRST_STEP, END_STEP) in buffers of one step. Count only the
// render with --toggle-collect='bench::play_*' and divide by the samples it prints.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "floor.hpp"
#include "synth/synth.hpp"

namespace bench {

constexpr std::int32_t buffer_samples = synth::step_samples;

// Not inlined, so that callgrind can switch its counting on and off around them.
[[gnu::noinline]] double play_synth(std::int64_t first_clock, std::int64_t count) {
  static synth::Synth synth;
  static std::array<std::int16_t, buffer_samples> buffer;
  synth.sample_clock = first_clock;
  double sum = 0;  // of the samples, so the rendering cannot be dropped
  for (std::int64_t n = 0; n < count; n += buffer_samples) {
    synth::render(synth, buffer.data(), buffer_samples);
    sum += buffer[0];
  }
  return sum;
}

[[gnu::noinline]] double play_floor(std::int64_t first_clock, std::int64_t count) {
  double sum = 0;
  for (std::int64_t n = 0; n < count; n += buffer_samples) {
    sum += floor_samples(first_clock + n, buffer_samples);
  }
  return sum;
}

}  // namespace bench

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s synth|floor FIRST_STEP END_STEP\n", argv[0]);
    return 2;
  }
  const std::string_view what = argv[1];
  const std::int64_t first_step = std::atoll(argv[2]);
  const std::int64_t end_step = std::atoll(argv[3]);
  if ((what != "synth" && what != "floor") || first_step < 0 || end_step <= first_step) {
    std::fprintf(stderr, "usage: %s synth|floor FIRST_STEP END_STEP\n", argv[0]);
    return 2;
  }
  const std::int64_t first = first_step << synth::step_shift;
  const std::int64_t count = (end_step - first_step) << synth::step_shift;
  const double sum =
      what == "synth" ? bench::play_synth(first, count) : bench::play_floor(first, count);
  std::printf("samples %lld checksum %g\n", static_cast<long long>(count), sum);
  return 0;
}
