// The command line: which outputs, which span of the piece, how fast, how large. Each
// option is defined once, with its limits, and the usage is made from the definitions.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/command_line.hpp"
#include "common/drawing.hpp"
#include "common/failure.hpp"
#include "common/picture.hpp"
#include "common/sound.hpp"
#include "containers.hpp"
#include "frame/frame.hpp"
#include "options.hpp"
#include "plan.hpp"
#include "status.hpp"
#include "synth/synth.hpp"

namespace capture {

using common::FrameSize;
using common::ParseStep;
using common::Picture;
using common::Parsed;
using common::Span;
using common::WavSamples;
using common::frame_size_problem;
using common::most_decimals;
using common::nanoseconds_per_second;
using common::parse_arguments;
using common::parse_decimal;
using common::parse_frame_size;
using common::picture_in_frame;
using common::size_text;
using common::smallest_picture_height;
using common::smallest_picture_width;
using common::span_between;
using common::wav_too_long;
using common::whole_cycle;
namespace {

// Lengths and times are read as exact decimals in nanoseconds (parse_decimal), so that
// the frame and sample rounding is exact: clips from S to S + D and from S + D on meet
// with no frame or sample doubled or missing, whatever decimals are typed.
// A day, far longer than any capture: the bound turns a mistyped length into a
// complaint instead of a render that would run for weeks.
constexpr std::int64_t longest_seconds = 24 * 60 * 60;

struct Limits {
  std::int64_t low;
  std::int64_t high;
  bool fraction;             // a decimal in seconds, else a whole number
  bool above_low = false;    // the low end itself is out
};
constexpr Limits fps_limits{1, 240, false};
constexpr Limits scale_limits{1, 8, false};
constexpr Limits jobs_limits{1, 16, false};
constexpr Limits supersample_limits{1, 4, false};
// The picture is drawn 640 x scale x supersample wide: beyond 16 times the window's size it
// would outgrow what a GL renderbuffer and the memory budget can hold.
constexpr int largest_drawn_multiple = 16;
// --size: even sides, as 4:2:0 video takes them, at least the smallest picture; sides
// x264 takes, and no more 16 x 16 blocks than H.264's highest level holds in a frame.
constexpr int largest_side = 16384;
constexpr int block_side = 16;
constexpr std::int64_t largest_blocks = 139264;
constexpr Limits start_limits{0, longest_seconds, true};
constexpr Limits seconds_limits{0, longest_seconds, true, true};
constexpr Limits clips_limits{1, longest_seconds, false};
// CRF 0 is lossless, which x264 writes in a profile (High 4:4:4 Predictive) that few
// players and no video site take.
constexpr Limits crf_limits{1, 51, false};

// The rule and its limits in words, for the usage and for the complaint alike.
std::string rule(const Limits& limits) {
  const std::string low = std::to_string(limits.low);
  const std::string high = std::to_string(limits.high);
  const std::string kind =
      limits.fraction ? "a decimal of up to " + std::to_string(most_decimals) + " places"
                      : "a whole number";
  if (limits.above_low) return kind + ", more than " + low + ", at most " + high;
  return kind + " from " + low + " to " + high;
}

// An option's value checked against its syntax and limits before CLI11 converts it; the
// text is left in its plain decimal form, so no conversion can read it another way. Given
// with transform, never check: a check works on a copy, and CLI11 reads "010" as eight
// and "09" not at all. Every numeric option goes through parse_decimal so.
CLI::Validator number_check(const Limits& limits) {
  return CLI::Validator(
      [limits](std::string& text) -> std::string {
        const std::optional<std::int64_t> value = parse_decimal(text, limits.fraction);
        const std::int64_t unit = limits.fraction ? nanoseconds_per_second : 1;
        if (!value || *value < limits.low * unit || *value > limits.high * unit ||
            (limits.above_low && *value == limits.low * unit)) {
          return "wants " + rule(limits) + ", not '" + text + "'";
        }
        if (!limits.fraction) text = std::to_string(*value);  // "010" is ten, never eight
        return "";
      },
      "");
}

// The sampling rates AAC takes (ISO/IEC 14496-3), the highest first.
constexpr std::array<int, 12> aac_rates = {96000, 88200, 64000, 48000, 44100, 32000,
                                           24000, 22050, 16000, 12000, 11025, 8000};

// The list, with a line break after its first half when it goes into the help.
std::string aac_rates_text(bool broken = false) {
  std::string text;
  for (std::size_t i = 0; i < aac_rates.size(); ++i) {
    if (i > 0) text += broken && i == aac_rates.size() / 2 ? ",\n" : ", ";
    text += std::to_string(aac_rates[i]);
  }
  return text;
}

const CLI::Validator aac_rate_check(
    [](std::string& text) -> std::string {
      const std::optional<std::int64_t> value = parse_decimal(text, false);
      if (!value || std::find(aac_rates.begin(), aac_rates.end(), *value) == aac_rates.end()) {
        return "wants one of " + aac_rates_text() + ", not '" + text + "'";
      }
      text = std::to_string(*value);
      return "";
    },
    "");

// What is wrong with a frame size, or nothing.
std::string size_problem(const std::optional<FrameSize>& size) {
  if (const std::string problem = frame_size_problem(size, "1920x1080"); !problem.empty()) return problem;
  const auto [width, height] = *size;
  if (width > largest_side || height > largest_side) {
    return "wants sides of at most " + std::to_string(largest_side) + ", as x264 takes them";
  }
  const std::int64_t blocks =
      ((width + block_side - 1) / block_side) * ((height + block_side - 1) / block_side);
  if (blocks > largest_blocks) {
    return "wants at most " + std::to_string(largest_blocks) + " blocks of " +
           std::to_string(block_side) + " x " + std::to_string(block_side) +
           ", the largest frame H.264 takes (as 8192x4352)";
  }
  return "";
}

const CLI::Validator size_check(
    [](std::string& text) -> std::string {
      const std::optional<FrameSize> size = parse_frame_size(text);
      const std::string problem = size_problem(size);
      if (!problem.empty()) return problem + ", not '" + text + "'";
      text = size_text(size->width, size->height);
      return "";
    },
    "");

std::string quality_names_text() {
  std::string text;
  for (std::size_t i = 0; i < quality_names.size(); ++i) {
    text += std::string(i == 0 ? "" : i + 1 == quality_names.size() ? " or " : ", ") + quality_names[i];
  }
  return text;
}

const CLI::Validator quality_check(
    [](std::string& text) -> std::string {
      if (std::find(quality_names.begin(), quality_names.end(), text) == quality_names.end()) {
        return "wants " + quality_names_text() + ", not '" + text + "'";
      }
      return "";
    },
    "");

const CLI::Validator non_empty_name(
    [](std::string& text) -> std::string { return text.empty() ? "wants a name" : ""; }, "");

int default_jobs() {
  const unsigned cores = std::thread::hardware_concurrency();
  const auto most = static_cast<unsigned>(jobs_limits.high);
  return cores == 0 ? 1 : static_cast<int>(cores < most ? cores : most);
}

const char* const description =
    "Renders the piece offline, without a display, exactly as swarmsong would play\n"
    "and draw it in its window. At least one output.";

// Each line of text indented by two spaces.
std::string indented(const std::string& text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    out += "  " + text.substr(from, end + 1 - from);
  }
  return out;
}

std::string footer() {
  return R"(A capture from S seconds for D seconds holds samples round(S x 22050)
to round((S + D) x 22050) - 1 and frames round(S x F) to round((S + D) x F) - 1
of the piece, halves rounded up, with S and D exactly as typed: clips that meet
tile the piece with no frame or sample doubled or missing. Frames are named by
their number in the piece. Frame n is drawn at the scene time swarmsong's loop
would reach if its frames came exactly 1/F s apart: it sees the elapsed time
floor(n x 1000 / F) ms, and scene time moves a quarter of the way from its
previous value towards it: t(n) = 0.25 elapsed(n) + 0.75 t(n-1), t(-1) = 0.
--plan cuts the span into clips of whole seconds from S, the last one taking
what is left (a clip starts only where a whole second or more is left), and
prints, fields separated by tabs, one line for the span and one a clip, in
order, START and SECONDS the --start and --seconds that capture the clip:
)" + indented(plan_format()) + R"(A video's bytes depend only on the span, the options, this build and the
Debian release's ffmpeg, x264 and Mesa, never on the cores, --jobs or the CPU.
An .mp4, .m4v or .mov file is made of one-second segments from S (the last
taking the fraction left over), each encoded on its own and joined by stream
copy with the sound encoded once; every clip of every cut is a run of them, so
--join of a plan's clips makes the very file -o makes of the span.
Exit status: 0 done, 1 a failure (one line says why), 2 a bad command line;
in a render farm's modes also 3 another version (--expect-version), 4 a clip
drawn otherwise (--expect-reference), 5 a full disk.)";
}

// What the command line gives that is not an Options field as it stands: numbers and
// texts checked and then derived from, and the flags that pick a mode.
struct Given {
  std::string start_text = "0";
  std::string seconds_text;  // empty: one score cycle
  int fps = Options{}.picture.fps;
  int scale = 1;
  bool scale_given = false;
  std::string size;  // empty: from --scale
  int supersample = Options{}.picture.supersample;
  int jobs = 0;  // 0: one per core
  std::string quality_text;  // empty: not given
  int crf = 0;               // 0: not given
  bool version = false;
  bool reference_frame = false;
  bool plan = false;
  int clip = 0;
  int check_clip = 0;
  int clips = 0;
  int clip_seconds = 0;
};

// The outputs.
void declare_outputs(CLI::App& app, Options& o) {
  app.add_option("-o", o.video.path,
                 "video with the soundtrack through ffmpeg: .mp4, .m4v\n"
                 "and .mov are H.264 (yuv420p; BT.709 from 720 lines,\n"
                 "else BT.601, tagged) and AAC, index first, .mkv\n"
                 "lossless FFV1 and FLAC; other names as ffmpeg takes them")
      ->type_name("VIDEO")
      ->check(non_empty_name);
  app.add_option("--frames", o.frames_dir,
                 "PNG frames DIR/frame_000000.png, frame_000001.png, ...")
      ->type_name("DIR")
      ->check(non_empty_name);
  app.add_option("--wav", o.wav_path,
                 "the soundtrack, 16-bit mono at 22050 Hz (alone: no\n"
                 "picture is drawn)")
      ->type_name("FILE")
      ->check(non_empty_name);
  app.add_option("--stems", o.stems_dir,
                 "the music in parts: DIR/melody.wav, chord1.wav,\n"
                 "chord2.wav, chord3.wav, bass.wav, 32-bit float mono\n"
                 "at 22050 Hz, 1.0 at 16-bit full scale")
      ->type_name("DIR")
      ->check(non_empty_name);
}

// The span of the piece and the picture.
void declare_span_and_picture(CLI::App& app, Given& g) {
  app.add_option("--start", g.start_text,
                 "where to begin, in seconds into the piece (default 0):\n" +
                     rule(start_limits))
      ->type_name("S")
      ->transform(number_check(start_limits));
  app.add_option("--seconds", g.seconds_text,
                 "length in seconds (default: one score cycle, 2097152\n"
                 "samples, about 95.1 s):\n" + rule(seconds_limits))
      ->type_name("D")
      ->transform(number_check(seconds_limits));
  app.add_option("--fps", g.fps,
                 "frames per second (default 60):\n" + rule(fps_limits))
      ->type_name("F")
      ->transform(number_check(fps_limits));
  app.add_option("--scale", g.scale,
                 "picture size " + std::to_string(frame::picture_width) + "N x " +
                     std::to_string(frame::picture_height) + "N (default 1):\n" +
                     rule(scale_limits))
      ->type_name("N")
      ->transform(number_check(scale_limits));
  app.add_option("--size", g.size,
                 "frames of W x H, as 1920x1080, 3840x2160 or 1080x1920:\n"
                 "the picture the largest 4:3 that fits, centred on black\n"
                 "(not with --scale): W and H even, from " +
                     size_text(smallest_picture_width, smallest_picture_height) + ", each at most\n" +
                     std::to_string(largest_side) + ", and at most " + std::to_string(largest_blocks) +
                     " blocks of " + std::to_string(block_side) + " x " +
                     std::to_string(block_side))
      ->type_name("WxH")
      ->transform(size_check);
  app.add_option("--supersample", g.supersample,
                 "smoother edges: each pixel the mean of an N x N block\n"
                 "of a picture drawn N times larger each way, halves\n"
                 "rounded up (default 1):\n" + rule(supersample_limits) +
                     ", and scale x N at most " + std::to_string(largest_drawn_multiple) +
                     ":\nthe picture drawn at most " +
                     size_text(frame::picture_width * largest_drawn_multiple,
                               frame::picture_height * largest_drawn_multiple))
      ->type_name("N")
      ->transform(number_check(supersample_limits));
}

// How the frames and the sound are made and encoded.
void declare_encoding(CLI::App& app, Options& o, Given& g) {
  app.add_option("--audio-rate", o.encoding.audio_rate,
                 "the sound of .mp4, .m4v and .mov: AAC-LC stereo at R Hz\n"
                 "(default " + std::to_string(o.encoding.audio_rate) +
                     "; 22050 is the piece's own), resampled with\n"
                 "libsoxr; .mkv keeps the exact 22050 Hz mono. One of\n" +
                     aac_rates_text(true))
      ->type_name("R")
      ->transform(aac_rate_check);
  app.add_option("--quality", g.quality_text,
                 "the H.264 encode of .mp4, .m4v and .mov: standard\n"
                 "(the default: x264 superfast at the constant quality\n"
                 "of --crf) or upload (what the large video sites ask:\n"
                 "High profile, a key frame every half second, two\n"
                 "B-frames, a bit rate for the size and frame rate,\n"
                 "12 Mbit/s at 1920 x 1080 and 60 fps)")
      ->type_name("Q")
      ->check(quality_check);
  app.add_option("--crf", g.crf,
                 "with the standard quality: x264's constant quality,\n"
                 "lower for a better picture in a larger file\n"
                 "(default " + std::to_string(default_crf) + "): " + rule(crf_limits))
      ->type_name("N")
      ->transform(number_check(crf_limits));
  app.add_option("--jobs", g.jobs,
                 "frames drawn side by side (default: one per core;\n"
                 "fewer at large sizes, to keep memory under 1.5 GiB):\n" +
                     rule(jobs_limits))
      ->type_name("N")
      ->transform(number_check(jobs_limits));
  app.add_option("--from", o.source_path,
                 "with -o: the frames read from this lossless video of\n"
                 "the span (a render farm's clips, joined) instead of\n"
                 "drawn, and encoded as drawn ones are")
      ->type_name("VIDEO")
      ->check(non_empty_name);
}

// A render farm's modes and their checks.
void declare_farm_modes(CLI::App& app, Options& o, Given& g) {
  app.add_flag("--reference-frame", g.reference_frame,
               "no output: a digest of one fixed frame (10 s into the\n"
               "piece at F fps) drawn at this size and --supersample,\n"
               "equal on machines that draw alike");
  app.add_flag("--plan", g.plan,
               "the span cut into clips of whole seconds for a render\n"
               "farm, printed a clip a line (below); with -o, the\n"
               "video is first checked to be one this run could make");
  app.add_option("--clip", g.clip,
                 "with -o VIDEO and --clip-file: renders clip N of the\n"
                 "plan into FILE, in the form VIDEO's join takes")
      ->type_name("N")
      ->transform(number_check(clips_limits));
  app.add_option("--check-clip", g.check_clip,
                 "with -o VIDEO and --clip-file: status 0 when FILE is\n"
                 "clip N of the plan as this build makes it, else 1 and\n"
                 "a line saying what is wrong")
      ->type_name("N")
      ->transform(number_check(clips_limits));
  app.add_option("--clip-file", o.clip_file, "the clip file of --clip and --check-clip")
      ->type_name("FILE")
      ->check(non_empty_name);
  app.add_option("--join", o.join_dir,
                 "with -o VIDEO: checks the clips DIR/1.clip,\n"
                 "DIR/2.clip, ... of the plan and joins them into VIDEO\n"
                 "by stream copy, decoding and encoding no frame")
      ->type_name("DIR")
      ->check(non_empty_name);
  app.add_option("--soundtrack", o.soundtrack_file,
                 "with -o VIDEO: encodes the span's soundtrack into FILE\n"
                 "as VIDEO's join puts it in (a farm's gathering machine\n"
                 "makes it while the clips render); with --join, copies\n"
                 "it from FILE, when FILE is right, instead of encoding it")
      ->type_name("FILE")
      ->check(non_empty_name);
  app.add_option("--expect-version", o.expected_version,
                 "with --clip: before drawing, ends with status 3 unless\n"
                 "this machine's --version has this digest line")
      ->type_name("DIGEST")
      ->check(non_empty_name);
  app.add_option("--expect-reference", o.expected_reference,
                 "with --check-clip or --join: a clip whose reference\n"
                 "frame, drawn where it was made, is not this line of\n"
                 "--reference-frame is refused with status 4")
      ->type_name("LINE")
      ->check(non_empty_name);
  app.add_option("--clips", g.clips, "with a plan: N clips:\n" + rule(clips_limits))
      ->type_name("N")
      ->transform(number_check(clips_limits));
  app.add_option("--clip-seconds", g.clip_seconds,
                 "with a plan: clips of L s, the last taking what is\n"
                 "left (default 10): " + rule(clips_limits))
      ->type_name("L")
      ->transform(number_check(clips_limits));
}

// Every option, in the order the usage lists them: --version and --help first.
void declare_options(CLI::App& app, Options& o, Given& g) {
  app.add_flag("--version", g.version,
               "the version, the build and the ffmpeg, x264 and Mesa it\n"
               "uses, and exit: two machines that print the same make\n"
               "the same bytes");
  app.set_help_flag("-h,--help", "this text, and exit");
  app.footer(footer());
  app.get_formatter()->column_width(24);
  declare_outputs(app, o);
  declare_span_and_picture(app, g);
  declare_encoding(app, o, g);
  declare_farm_modes(app, o, g);
}

// The modes an option picks, and what each is: a render farm's (taking -o alone, and a
// cut), and whether it needs -o. The ones before --soundtrack go one at a time;
// --soundtrack is a mode alone, and with --join the sound the join copies in.
struct ModeOption {
  Mode mode;
  const char* option;
  bool farm;
  bool needs_video;
};
constexpr std::array<ModeOption, 6> mode_options = {{
    {Mode::reference_frame, "--reference-frame", false, false},
    {Mode::plan, "--plan", true, false},
    {Mode::clip, "--clip", true, true},
    {Mode::check_clip, "--check-clip", true, true},
    {Mode::join, "--join", true, true},
    {Mode::soundtrack, "--soundtrack", true, true},
}};
constexpr std::size_t one_at_a_time = 5;

const ModeOption* mode_option(Mode mode) {
  for (const ModeOption& m : mode_options) {
    if (m.mode == mode) return &m;
  }
  return nullptr;
}

bool asked_for(Mode mode, const Given& g, const Options& o) {
  switch (mode) {
    case Mode::reference_frame: return g.reference_frame;
    case Mode::plan: return g.plan;
    case Mode::clip: return g.clip != 0;
    case Mode::check_clip: return g.check_clip != 0;
    case Mode::join: return !o.join_dir.empty();
    case Mode::soundtrack: return !o.soundtrack_file.empty();
    default: return false;
  }
}

// Sets the mode the options pick; a complaint when more than one is asked for.
std::string find_mode(const Given& g, Options& o) {
  std::string named;
  int asked = 0;
  for (std::size_t i = 0; i < one_at_a_time; ++i) {
    const ModeOption& m = mode_options[i];
    named += std::string(i == 0 ? "" : i + 1 == one_at_a_time ? " and " : ", ") + m.option;
    if (!asked_for(m.mode, g, o)) continue;
    ++asked;
    o.mode = m.mode;
  }
  if (asked > 1) return named + ": one at a time";
  const Mode alone = mode_options[one_at_a_time].mode;
  if (asked == 0 && asked_for(alone, g, o)) o.mode = alone;
  o.clip_number = g.clip != 0 ? g.clip : g.check_clip;
  return "";
}

bool farm(const Options& o) {
  const ModeOption* m = mode_option(o.mode);
  return m != nullptr && m->farm;
}
bool needs_video(const Options& o) {
  const ModeOption* m = mode_option(o.mode);
  return m != nullptr && m->needs_video;
}
bool in(Mode mode, std::initializer_list<Mode> modes) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}
bool other_outputs(const Options& o) {
  return !o.frames_dir.empty() || !o.wav_path.empty() || !o.stems_dir.empty();
}
bool outputs(const Options& o) { return !o.video.path.empty() || other_outputs(o); }

// What goes with what, checked in this order, the first broken one told: the complaint,
// or, where it names what was given, the function that words it.
struct Rule {
  bool (*broken)(const Given&, const Options&);
  const char* complaint;
  std::string (*told)(const Given&, const Options&) = nullptr;
};
using G = const Given&;
using O = const Options&;
const std::array<Rule, 16> rules = {{
    {[](G, O o) { return !o.soundtrack_file.empty() && !in(o.mode, {Mode::soundtrack, Mode::join}); },
     "--soundtrack goes alone or with --join"},
    {[](G, O o) { return o.mode == Mode::reference_frame && outputs(o); },
     "--reference-frame makes no output: leave out -o, --frames, --wav and --stems"},
    {[](G, O o) { return farm(o) && (other_outputs(o) || !o.source_path.empty()); },
     "a render farm's modes take -o alone: leave out --frames, --wav, --stems and --from"},
    {[](G, O o) { return needs_video(o) && o.video.path.empty(); },
     nullptr,
     [](G, O o) { return std::string(mode_option(o.mode)->option) + " needs -o, the render farm's video"; }},
    {[](G, O o) { return in(o.mode, {Mode::clip, Mode::check_clip}) == o.clip_file.empty(); },
     "--clip-file goes with --clip or --check-clip, and they with it"},
    {[](G, O o) { return !o.expected_version.empty() && o.mode != Mode::clip; },
     "--expect-version goes with --clip"},
    {[](G, O o) { return !o.expected_reference.empty() && !in(o.mode, {Mode::check_clip, Mode::join}); },
     "--expect-reference goes with --check-clip or --join"},
    {[](G, O o) { return farm(o) && !o.video.path.empty() && !why_no_farm_video(o.video.path).empty(); },
     nullptr, [](G, O o) { return why_no_farm_video(o.video.path); }},
    {[](G g, O o) {
       return (!g.quality_text.empty() || g.crf != 0) && o.video.kind != VideoKind::h264;
     },
     nullptr,
     [](G, O) { return "--quality and --crf go with an " + extensions_listed(VideoKind::h264) + " video (-o)"; }},
    {[](G g, O) { return g.quality_text == quality_name(Quality::upload) && g.crf != 0; },
     "--crf goes with the standard quality: upload aims at a bit rate instead"},
    {[](G g, O o) { return !farm(o) && (g.clips != 0 || g.clip_seconds != 0); },
     "--clips and --clip-seconds go with --plan, --clip, --check-clip or --join"},
    {[](G g, O) { return g.clips != 0 && g.clip_seconds != 0; },
     "--clips and --clip-seconds: one or the other"},
    {[](G, O o) { return !o.source_path.empty() && (o.video.path.empty() || !o.frames_dir.empty()); },
     "--from goes with -o, and not with --frames"},
    {[](G, O o) { return o.mode == Mode::capture && !outputs(o); },
     "no output: give -o, --frames, --wav or --stems"},
    {[](G g, O) { return !g.size.empty() && g.scale_given; }, "--scale and --size: one or the other"},
    {[](G g, O) { return g.scale * g.supersample > largest_drawn_multiple; }, nullptr,
     [](G g, O) {
       return "--scale x --supersample is at most " + std::to_string(largest_drawn_multiple) +
              ", not " + std::to_string(g.scale * g.supersample);
     }},
}};

std::string broken_rule(const Given& g, const Options& o) {
  for (const Rule& r : rules) {
    if (r.broken(g, o)) return r.told != nullptr ? r.told(g, o) : r.complaint;
  }
  return "";
}

// "-o=v.mp4" gives the name "=v.mp4", as a short option takes what follows it whole;
// that is far likelier a slip than a name someone wants.
std::string equals_slip(const std::string& video_path) {
  if (video_path.rfind('=', 0) != 0) return "";
  return "-o takes its value after a space, as in -o " + video_path.substr(1) +
         "; a video name beginning with '=' is refused (write ./" + video_path +
         " if that is the name)";
}

// The frames' size and how they are drawn, with the same bound on the drawn picture as
// --scale's.
std::string derive_picture(const Given& g, Options& o) {
  Picture& p = o.picture;
  p.width = frame::picture_width * g.scale;
  p.height = frame::picture_height * g.scale;
  if (!g.size.empty()) {
    const FrameSize given = *parse_frame_size(g.size);
    p.width = static_cast<int>(given.width);
    p.height = static_cast<int>(given.height);
  }
  const offscreen::Rectangle picture = picture_in_frame(p.width, p.height);
  const int largest_drawn_width = frame::picture_width * largest_drawn_multiple;
  if (picture.width * g.supersample > largest_drawn_width) {
    return "--size " + g.size + " with --supersample " + std::to_string(g.supersample) +
           " would draw the picture " +
           size_text(picture.width * g.supersample, picture.height * g.supersample) + "; at most " +
           size_text(largest_drawn_width, frame::picture_height * largest_drawn_multiple);
  }
  p.fps = g.fps;
  p.supersample = g.supersample;
  o.contexts = g.jobs != 0 ? g.jobs : default_jobs();
  return "";
}

void derive_encoding_and_cut(const Given& g, Options& o) {
  if (!g.quality_text.empty()) {
    const auto named = std::find(quality_names.begin(), quality_names.end(), g.quality_text);
    o.encoding.quality = static_cast<Quality>(named - quality_names.begin());
  }
  if (g.crf != 0) o.encoding.crf = g.crf;
  o.cut.clips = g.clips;
  if (g.clip_seconds != 0) o.cut.clip_seconds = g.clip_seconds;
}

// The span, once the frame rate is known: it holds a frame (where pictures are made) and
// a sample, and the stems' WAVs can hold it.
std::string derive_span(const Given& g, Options& o) {
  const std::int64_t start = *parse_decimal(g.start_text, true);
  if (g.seconds_text.empty()) {
    const std::optional<Span> cycle = whole_cycle(start, o.picture.fps);
    if (!cycle) {
      return "--start " + g.start_text + ": no whole nanosecond ends the score cycle from it at " +
             std::to_string(o.picture.fps) + " fps; give --seconds";
    }
    o.span = *cycle;
  } else {
    o.span = span_between(start, start + *parse_decimal(g.seconds_text, true), o.picture.fps);
  }
  const bool pictures = o.mode != Mode::capture || !o.video.path.empty() || !o.frames_dir.empty();
  if (o.span.samples == 0 || (pictures && o.span.frames == 0)) {
    return "--seconds: too short to hold a frame and a sample";
  }
  // A stem is a WAV of floats.
  if (const std::string why = wav_too_long(WavSamples::float32, o.span.samples);
      !o.stems_dir.empty() && !why.empty()) {
    return "--stems: a stem holds " + why;
  }
  return "";
}

// The options checked against each other and the values derived from them: a complaint,
// or "" when the run can go ahead.
std::string settle(const Given& g, Options& o) {
  if (std::string slip = equals_slip(o.video.path); !slip.empty()) return slip;
  // The video's kind and codecs, told once from its name.
  o.video = video_target(o.video.path);
  if (g.version) {
    o.mode = Mode::version;
    return "";
  }
  if (std::string why = find_mode(g, o); !why.empty()) return why;
  if (std::string why = broken_rule(g, o); !why.empty()) return why;
  derive_encoding_and_cut(g, o);
  if (std::string why = derive_picture(g, o); !why.empty()) return why;
  return derive_span(g, o);
}

}  // namespace

ParseResult parse_command_line(int argc, const char* const* argv) {
  ParseResult result;
  Given given;
  CLI::App app(description, program_name);
  declare_options(app, result.options, given);
  const ParseStep step = parse_arguments(app, argc, argv);
  if (step.status != Parsed::run) {
    result.status = step.status;
    result.text = step.text;
    return result;
  }
  given.scale_given = app.count("--scale") > 0;
  result.text = settle(given, result.options);
  if (result.text.empty()) result.status = Parsed::run;
  return result;
}

}  // namespace capture
