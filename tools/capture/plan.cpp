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

#include "common/failure.hpp"
#include "status.hpp"
#include "plan.hpp"

namespace capture {

using common::Failure;
using common::Picture;
using common::Span;
using common::nanoseconds_per_second;
using common::span_between;
namespace {

// The pieces of span from each start to the next, the last one to the span's end.
std::vector<Span> pieces_at(const std::vector<std::int64_t>& starts, const Span& span, int fps) {
  std::vector<Span> pieces;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    pieces.push_back(span_between(starts[k], k + 1 < starts.size() ? starts[k + 1] : span.end_ns, fps));
  }
  return pieces;
}

// One plan line: the kind, then its fields.
template <std::size_t N>
std::string plan_line(const std::array<const char*, N>& form, const std::array<std::string, N - 1>& fields) {
  std::string text = form[0];
  for (const std::string& f : fields) text += "\t" + f;
  return text + "\n";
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

std::vector<Span> clip_cut(const Span& span, int fps, const Cut& cut) {
  const std::int64_t start = span.start_ns;
  const std::int64_t end = span.end_ns;
  const std::int64_t whole_seconds = (end - start) / nanoseconds_per_second;
  std::vector<std::int64_t> starts = {start};
  if (cut.clips != 0) {
    const std::int64_t most = std::max<std::int64_t>(whole_seconds, 1);
    if (cut.clips > most) {
      throw Failure("--clips " + std::to_string(cut.clips) + ": a span of " +
                        decimal_seconds(end - start) + " s holds at most " + std::to_string(most) +
                        (most == 1 ? " clip" : " clips") + " of whole seconds",
                    bad_usage);
    }
    // The whole seconds shared as evenly as they go: the first clips get one more.
    for (std::int64_t k = 1; k < cut.clips; ++k) {
      const std::int64_t length = whole_seconds / cut.clips + (k <= whole_seconds % cut.clips ? 1 : 0);
      starts.push_back(starts.back() + length * nanoseconds_per_second);
    }
  } else {
    const std::int64_t step = std::int64_t{cut.clip_seconds} * nanoseconds_per_second;
    // A clip starts only where a whole second or more is left, so the last holds a frame.
    while (starts.back() + step + nanoseconds_per_second <= end) starts.push_back(starts.back() + step);
  }
  return pieces_at(starts, span, fps);
}

std::vector<Span> segment_grid(const Span& span, int fps) {
  std::vector<std::int64_t> starts = {span.start_ns};
  // A segment starts only where a whole second or more is left, as a clip does.
  while (starts.back() + 2 * nanoseconds_per_second <= span.end_ns) {
    starts.push_back(starts.back() + nanoseconds_per_second);
  }
  return pieces_at(starts, span, fps);
}

std::vector<Span> segments_of(const std::vector<Span>& grid, const Span& clip) {
  std::vector<Span> run;
  for (const Span& s : grid) {
    if (s.first_frame >= clip.first_frame && s.first_frame < clip.first_frame + clip.frames) {
      run.push_back(s);
    }
  }
  return run;
}

std::string plan_format() {
  std::string text;
  const auto add_form = [&](const auto& form) {
    for (std::size_t k = 0; k < form.size(); ++k) text += std::string(k == 0 ? "" : " ") + form[k];
    text += "\n";
  };
  add_form(plan_span_line);
  add_form(plan_clip_line);
  return text;
}

std::string clip_plan(const Span& span, const Cut& cut, const Picture& picture) {
  const auto text = [](std::int64_t n) { return std::to_string(n); };
  std::string plan = plan_line(
      plan_span_line, {text(span.first_frame), text(span.frames), text(span.first_sample), text(span.samples),
                       text(picture.width), text(picture.height), text(std::int64_t{picture.width} * picture.supersample),
                       text(std::int64_t{picture.height} * picture.supersample)});
  for (const Span& c : clip_cut(span, picture.fps, cut)) {
    plan += plan_line(plan_clip_line, {decimal_seconds(c.start_ns), decimal_seconds(c.end_ns - c.start_ns),
                                       text(c.first_frame), text(c.frames), text(c.first_sample),
                                       text(c.samples)});
  }
  return plan;
}

}  // namespace capture
