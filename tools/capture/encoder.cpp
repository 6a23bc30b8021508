// The video: raw frames piped into ffmpeg, and the soundtrack on a second pipe, fed by a
// thread of its own so that neither input can hold up the other. ffmpeg is a Child: a
// process group of its own, stopped whole and waited for before any file is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "encoder.hpp"
#include "common/failure.hpp"
#include "common/ffmpeg_runner.hpp"
#include "common/logged.hpp"
#include "common/process.hpp"
#include "common/rate_table.hpp"
#include "common/sound.hpp"
#include "common/startup.hpp"
#include "common/writes.hpp"
#include "common/yuv.hpp"
#include "containers.hpp"
#include "lossless_tags.hpp"
#include "outputs.hpp"
#include "readback.hpp"
#include "synth/synth.hpp"

namespace capture {

using common::ChildDescriptor;
using common::Failure;
using common::FedFfmpeg;
using common::GivenName;
using common::Picture;
using common::PipeOf;
using common::PipeToChild;
using common::SiteRate;
using common::Span;
using common::add;
using common::bitexact_arguments;
using common::colour_arguments;
using common::cannot_write;
using common::check_wrote_something;
using common::child_file_fd;
using common::ffmpeg_preamble;
using common::file_url;
using common::find_program;
using common::matrix_for_height;
using common::pipe_to_child;
using common::raw_frames_input;
using common::raw_sound_input;
using common::rgba_to_yuv420;
using common::sound_fd;
using common::stereo_sound_filter;
using common::write_raw_samples;

std::string x264_params(int width, int height) {
  const bool one = std::int64_t{width} * height <= largest_single_thread_pixels;
  return std::string("threads=") + (one ? "1" : "4") +
         ":lookahead-threads=1:cpu-independent=1:stitchable=1";
}

namespace {

constexpr const char* standard_x264_preset = "superfast";
// Beside veryfast and faster, it keeps the colours best at the sites' bit rates, at about
// half as much CPU again as faster: an upload is made once.
constexpr const char* upload_x264_preset = "medium";

// The sites' recommended bit rates for uploads at 48 to 60 fps, by frame size.
constexpr std::array<SiteRate, 6> site_rates_60fps = {{
    {640 * 360, 1500},
    {854 * 480, 4000},
    {1280 * 720, 7500},
    {1920 * 1080, 12000},
    {2560 * 1440, 24000},
    {3840 * 2160, 60000},  // the middle of the 53 to 68 Mbit/s they give
}};
// The sites ask two thirds of the 60 fps rate at 24 to 30 fps; the line through both.
constexpr int rate_line_fps_offset = 30;
constexpr int rate_line_fps_scale = 90;

}  // namespace

int upload_keyframe_interval(int fps) { return (fps + 1) / 2; }

std::int64_t upload_bits_per_second(int width, int height, int fps) {
  const std::int64_t at_60 = common::kbits_for(site_rates_60fps, std::int64_t{width} * height);
  const std::int64_t kbits = at_60 * (fps + rate_line_fps_offset) / rate_line_fps_scale;
  return std::max<std::int64_t>(kbits, 1) * 1000;
}

std::vector<std::string> h264_arguments(int width, int height, int fps, const Encoding& encoding) {
  const bool upload = encoding.quality == Quality::upload;
  std::string params = x264_params(width, height);
  if (upload) {
    params += ":keyint=" + std::to_string(upload_keyframe_interval(fps)) +
              ":scenecut=0:open-gop=0:bframes=2";
  }
  std::vector<std::string> arguments = {"-c:v", "libx264", "-preset",
                                        upload ? upload_x264_preset : standard_x264_preset,
                                        "-pix_fmt", "yuv420p", "-x264-params", params};
  if (upload) {
    arguments.insert(arguments.end(), {"-profile:v", "high", "-b:v",
                                       std::to_string(upload_bits_per_second(width, height, fps))});
  } else {
    arguments.insert(arguments.end(), {"-crf", std::to_string(encoding.crf)});
  }
  const std::vector<std::string> colour = colour_arguments(height);
  arguments.insert(arguments.end(), colour.begin(), colour.end());
  return arguments;
}

std::vector<std::string> aac_arguments(int rate) {
  const std::int64_t bits_per_second = std::int64_t{aac_bits_per_second} * rate / aac_reference_rate;
  std::vector<std::string> arguments = stereo_sound_filter(rate);
  add(arguments, {"-c:a", "aac", "-b:a", std::to_string(bits_per_second)});
  return arguments;
}

std::vector<std::string> published_file_arguments() {
  return {"-movflags", "+faststart+negative_cts_offsets", "-use_editlist", "0"};
}

VideoPrograms find_video_programs() {
  VideoPrograms found{find_program("ffmpeg"), find_program("ffprobe")};
  for (const auto& [path, name] : {std::pair{&found.ffmpeg, "ffmpeg"}, {&found.ffprobe, "ffprobe"}}) {
    if (path->empty()) {
      throw Failure(std::string(name) + " not found: -o needs ffmpeg and ffprobe on the PATH");
    }
  }
  return found;
}

EncoderCommand encoder_command(const Output& video, const Codecs* codecs, const Span& span,
                               const Picture& picture, const Encoding& encoding) {
  EncoderCommand command;
  const int width = picture.width;
  const int height = picture.height;
  const int fps = picture.fps;
  if (video.is_stream() && codecs == nullptr) codecs = &stream_codecs();
  command.sends_yuv = codecs != nullptr && codecs->sends_yuv;
  command.exact_audio = codecs != nullptr;
  std::vector<std::string>& args = command.argv;
  args = ffmpeg_preamble();
  add(args, raw_frames_input(command.sends_yuv ? "yuv420p" : "rgba", width, height, fps));
  add(args, raw_sound_input());
  add(args, {"-map", "0:v", "-map", "1:a"});
  // RGBA frames come bottom row first; vflip only turns the row stride round.
  if (!command.sends_yuv) args.insert(args.end(), {"-vf", "vflip"});
  if (codecs != nullptr) {
    if (command.sends_yuv) {
      const std::vector<std::string> h264 = h264_arguments(width, height, fps, encoding);
      args.insert(args.end(), h264.begin(), h264.end());
      const std::vector<std::string> aac = aac_arguments(encoding.audio_rate);
      args.insert(args.end(), aac.begin(), aac.end());
    }
    for (const char* a : codecs->arguments) {
      if (a != nullptr) args.emplace_back(a);
    }
    args.insert(args.end(), bitexact_arguments.begin(), bitexact_arguments.end());
  }
  if (codecs != nullptr && !codecs->sends_yuv) {
    const std::vector<std::string> tags = held_tag_arguments(span, fps, width, height);
    args.insert(args.end(), tags.begin(), tags.end());
  }
  // The container is named, not guessed from the name ffmpeg writes to: that may say
  // nothing (/dev/stdout, a descriptor), or say it another way (.m4v is raw MPEG-4 video to
  // ffmpeg).
  if (codecs != nullptr) args.insert(args.end(), {"-f", codecs->format});
  if (video.is_stream()) {
    add(args, stream_container_arguments(codecs->format));
    command.given_path = "pipe:1";
  } else {
    command.given_path = file_url(video.path_for_child(child_file_fd));
  }
  args.push_back(command.given_path);
  return command;
}

struct Encoder::Running {
  Running(const VideoPrograms& programs, const Output& video, EncoderCommand command,
          SentVideo sent, int width, int height);
  ~Running() { stop(); }
  [[noreturn]] void fail(const std::string& why);
  void stop();

  VideoPrograms programs;
  EncoderCommand command;
  std::string shown_path;  // the user's name for the video, for messages
  bool reads_back = false;  // a file, not a stream
  int video_file = -1;      // the file's descriptor here, when it is one
  SentVideo sent;
  int width = 0;
  int height = 0;
  std::optional<FedFfmpeg> ffmpeg;
  std::atomic<bool> sound_cancelled{false};
  std::atomic<bool> sound_sent{false};  // all of it
  std::thread sound_writer;
  std::vector<std::uint8_t> yuv;
};

Encoder::Running::Running(const VideoPrograms& programs_found, const Output& video,
                          EncoderCommand encoder_command, SentVideo sent_video, int frame_width,
                          int frame_height)
    : programs(programs_found),
      command(std::move(encoder_command)),
      shown_path(video.path()),
      reads_back(!video.is_stream() && command.reads_back),
      video_file(video.is_stream() ? -1 : video.fd()),
      sent(sent_video),
      width(frame_width),
      height(frame_height) {}

Encoder::Encoder(const VideoPrograms& programs, const Output& video, const Codecs* codecs,
                 const Span& span, const Picture& picture, const Encoding& encoding,
                 const synth::Synth& sound) {
  EncoderCommand command = encoder_command(video, codecs, span, picture, encoding);
  const SentVideo sent{span.frames, span.samples, command.exact_audio};
  running_ = std::make_unique<Running>(programs, video, std::move(command), sent, picture.width,
                                       picture.height);
  start(video, &sound);
}

Encoder::Encoder(const VideoPrograms& programs, const Output& video, EncoderCommand command,
                 std::int64_t frames, std::int64_t samples, const synth::Synth* sound) {
  const SentVideo sent{frames, samples, command.exact_audio, command.audio_lead_seconds};
  running_ = std::make_unique<Running>(programs, video, std::move(command), sent, 0, 0);
  start(video, sound);
}

void Encoder::start(const Output& video, const synth::Synth* sound) {
  Running& r = *running_;
  PipeToChild sound_pipe = pipe_to_child(PipeOf::other);
  if (video.is_stream()) {
    // ffmpeg writes the stream itself and expects to wait on it. The description is this
    // process's own (reopened, or a regular file or socket that was blocking already).
    const int flags = fcntl(video.fd(), F_GETFL);
    if (flags < 0 || fcntl(video.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      throw Failure(cannot_write(r.shown_path, errno));
    }
  }
  r.ffmpeg.emplace(r.programs.ffmpeg, r.command.argv,
                   std::vector<ChildDescriptor>{
                       {sound_fd, sound != nullptr ? sound_pipe.child_end.get() : -1},
                       {STDOUT_FILENO, video.is_stream() ? video.fd() : -1},
                       {child_file_fd, r.video_file}},
                   std::vector<GivenName>{{r.command.given_path, r.shown_path}});

  if (sound == nullptr) {
    r.sound_sent = true;  // no sound of its own to send
    return;
  }
  auto state = std::make_unique<synth::Synth>(*sound);
  r.sound_writer = std::thread([&r, fd = std::move(sound_pipe.our_end), state = std::move(state),
                                count = r.sent.samples]() mutable {
    // An interruption, a stop or a dead ffmpeg ends this early; finish() and the frames
    // side report it.
    bool sent = false;
    try {
      write_raw_samples(fd.get(), "ffmpeg", *state, count, r.ffmpeg->logged().stall_time(),
                        &r.sound_cancelled);
      sent = true;
    } catch (...) {
    }
    fd.reset();
    r.sound_sent = sent;
  });
}

Encoder::~Encoder() = default;

void Encoder::encode_frame(const std::vector<std::uint8_t>& rgba) {
  Running& r = *running_;
  const std::vector<std::uint8_t>* frame = &rgba;
  if (r.command.sends_yuv) {
    r.yuv.resize(static_cast<std::size_t>(r.width) * r.height * 3 / 2);
    rgba_to_yuv420(rgba.data(), r.width, r.height, matrix_for_height(r.height), r.yuv.data());
    frame = &r.yuv;
  }
  try {
    r.ffmpeg->feed(frame->data(), frame->size());
  } catch (const Failure& failure) {
    r.fail(failure.what());
  }
}

void Encoder::finish() {
  Running& r = *running_;
  try {
    r.ffmpeg->finish();  // it sees the end of the pictures
  } catch (const Failure& failure) {
    r.fail(failure.what());
  }
  // ffmpeg ends after it has read the sound to its end; a sound thread still writing
  // writes to what ffmpeg left behind, or to nothing.
  r.sound_cancelled = true;
  if (r.sound_writer.joinable()) r.sound_writer.join();
  if (!r.sound_sent) r.fail("ffmpeg ended before it took all of the sound");
  if (!r.reads_back) return;
  try {
    check_wrote_something(r.shown_path, r.video_file, "to " + r.shown_path);
  } catch (const Failure& failure) {
    r.fail(failure.what());
  }
  read_back_video(r.programs.ffprobe, r.command.given_path, r.video_file, r.shown_path, r.sent);
}

void Encoder::Running::fail(const std::string& why) {
  stop();
  throw Failure(why);
}

// Stops ffmpeg and whatever it started, and lets the sound thread end.
void Encoder::Running::stop() {
  sound_cancelled = true;
  if (ffmpeg) {
    ffmpeg->end_input();
    ffmpeg->stop();
  }
  if (sound_writer.joinable()) sound_writer.join();
}

}  // namespace capture
