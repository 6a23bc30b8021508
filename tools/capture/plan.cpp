// A span cut into clips for a render farm. Clips are whole seconds long from the start,
// so that each clip's picture and sound last equally long: the concat demuxer starts each
// clip where the longer stream of the one before ended, and clips cut elsewhere would
// leave a gap of up to half a frame in the shorter stream at every join. Only the last
// clip takes the fraction left over. The counts printed are the ones a capture of each
// clip holds, so that whoever joins the clips can check every one of them.
// The H.264 video is made of one-second segments from the span's start, each encoded on
// its own: one second divides every clip length a cut can give (--clips shares out whole
// seconds, so no longer step would), and a segment boundary falls wherever a clip can
// start, so a farm's clips are runs of whole segments and its video the same as one
// machine's.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "failure.hpp"
#include "options.hpp"
#include "plan.hpp"
#include "synth/synth.hpp"

namespace capture {
namespace {

struct Counts {
  std::int64_t first_frame, frames, first_sample, samples;
};

Counts counts_between(std::int64_t from, std::int64_t to, int fps) {
  const std::int64_t first_frame = round_count(from, fps);
  const std::int64_t first_sample = round_count(from, synth::sample_rate);
  return {first_frame, round_count(to, fps) - first_frame, first_sample,
          round_count(to, synth::sample_rate) - first_sample};
}

// The end of the span in whole nanoseconds. A whole score cycle ends between two of them;
// of those two, the one that rounds to the cycle's own last frame and sample.
std::int64_t span_end(const Options& o) {
  if (o.end_ns) return *o.end_ns;
  const std::int64_t below =
      o.start_ns + synth::cycle_samples * nanoseconds_per_second / synth::sample_rate;
  for (const std::int64_t end : {below, below + 1}) {
    const Counts c = counts_between(o.start_ns, end, o.fps);
    if (c.frames == o.frame_count && c.samples == o.sample_count) return end;
  }
  throw Failure("--plan: no decimal of nine places ends the score cycle from --start " +
                    decimal_seconds(o.start_ns) + " at " + std::to_string(o.fps) +
                    " fps; give --seconds",
                bad_usage);
}

}  // namespace

std::string decimal_seconds(std::int64_t nanoseconds) {
  char text[40];
  std::snprintf(text, sizeof text, "%lld.%09lld",
                static_cast<long long>(nanoseconds / nanoseconds_per_second),
                static_cast<long long>(nanoseconds % nanoseconds_per_second));
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

namespace {

Piece piece_between(std::int64_t from, std::int64_t to, int fps) {
  const Counts c = counts_between(from, to, fps);
  return {from, to - from, c.first_frame, c.frames, c.first_sample, c.samples};
}

// The pieces from each start to the next, the last one to the span's end, holding
// the span's last frame and sample.
std::vector<Piece> pieces_at(const std::vector<std::int64_t>& starts, std::int64_t end,
                             const Options& o) {
  std::vector<Piece> pieces;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    pieces.push_back(piece_between(starts[k], k + 1 < starts.size() ? starts[k + 1] : end, o.fps));
  }
  Piece& last = pieces.back();
  last.frames = o.first_frame + o.frame_count - last.first_frame;
  last.samples = o.first_sample + o.sample_count - last.first_sample;
  return pieces;
}

}  // namespace

std::vector<Piece> clip_cut(const Options& o) {
  const std::int64_t start = o.start_ns;
  const std::int64_t end = span_end(o);
  const std::int64_t whole_seconds = (end - start) / nanoseconds_per_second;
  std::vector<std::int64_t> starts = {start};
  if (o.clips != 0) {
    const std::int64_t most = std::max<std::int64_t>(whole_seconds, 1);
    if (o.clips > most) {
      throw Failure("--clips " + std::to_string(o.clips) + ": a span of " +
                        decimal_seconds(end - start) + " s holds at most " + std::to_string(most) +
                        (most == 1 ? " clip" : " clips") + " of whole seconds",
                    bad_usage);
    }
    // The whole seconds shared as evenly as they go: the first clips get one more.
    for (std::int64_t k = 1; k < o.clips; ++k) {
      const std::int64_t length = whole_seconds / o.clips + (k <= whole_seconds % o.clips ? 1 : 0);
      starts.push_back(starts.back() + length * nanoseconds_per_second);
    }
  } else {
    const std::int64_t step = std::int64_t{o.clip_seconds} * nanoseconds_per_second;
    // A clip starts only where a whole second or more is left, so the last holds a frame.
    while (starts.back() + step + nanoseconds_per_second <= end) starts.push_back(starts.back() + step);
  }
  return pieces_at(starts, end, o);
}

std::vector<Piece> segment_grid(const Options& o) {
  // A whole score cycle ends between two nanoseconds; the whole seconds before it are the
  // ones before the lower of the two.
  const std::int64_t end = o.end_ns.value_or(
      o.start_ns + synth::cycle_samples * nanoseconds_per_second / synth::sample_rate);
  std::vector<std::int64_t> starts = {o.start_ns};
  // A segment starts only where a whole second or more is left, as a clip does.
  while (starts.back() + 2 * nanoseconds_per_second <= end) {
    starts.push_back(starts.back() + nanoseconds_per_second);
  }
  return pieces_at(starts, end, o);
}

std::vector<Piece> segments_of(const std::vector<Piece>& grid, const Piece& clip) {
  std::vector<Piece> run;
  for (const Piece& s : grid) {
    if (s.first_frame >= clip.first_frame && s.first_frame < clip.first_frame + clip.frames) {
      run.push_back(s);
    }
  }
  return run;
}

std::string clip_plan(const Options& o) {
  const auto line = [](const char* kind, const std::vector<std::string>& fields) {
    std::string text = kind;
    for (const std::string& f : fields) text += "\t" + f;
    return text + "\n";
  };
  const auto text = [](std::int64_t n) { return std::to_string(n); };
  std::string plan = line("span", {text(o.first_frame), text(o.frame_count), text(o.first_sample),
                                   text(o.sample_count), text(o.width), text(o.height)});
  for (const Piece& c : clip_cut(o)) {
    plan += line("clip", {decimal_seconds(c.start_ns), decimal_seconds(c.length_ns),
                          text(c.first_frame), text(c.frames), text(c.first_sample),
                          text(c.samples)});
  }
  return plan;
}

}  // namespace capture
