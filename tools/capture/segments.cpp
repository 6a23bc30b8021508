// H.264 video in segments. Each segment is a fresh x264 encode of its frames alone,
// starting with an IDR frame, closed GOP, stream headers identical to every other's
// (x264's stitchable) and settings that follow no machine, so segments made anywhere join
// by stream copy, and a video made of them is the same file wherever they were made.
// x264 carries rate-control state from frame to frame, so a forced key frame in one long
// encode would not do: each segment needs an encoder of its own, here an ffmpeg.
// ffmpeg's concat demuxer joins them; it reads a clip file's segments where they lie
// (subfile), so a farm's clips are joined without being copied out first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/failure.hpp"
#include "common/ffmpeg_args.hpp"
#include "common/ffmpeg_runner.hpp"
#include "common/logged.hpp"
#include "mp4_index.hpp"
#include "outputs.hpp"
#include "common/process.hpp"
#include "readback.hpp"
#include "segments.hpp"
#include "synth/synth.hpp"
#include "common/writes.hpp"
#include "common/yuv.hpp"

namespace capture {

using common::ChildDescriptor;
using common::Failure;
using common::FedFfmpeg;
using common::GivenName;
using common::Picture;
using common::Span;
using common::UniqueFd;
using common::add;
using common::bitexact_arguments;
using common::cannot_write;
using common::check_wrote_something;
using common::child_file_fd;
using common::fail_telling_a_full_disk;
using common::ffmpeg_preamble;
using common::file_url;
using common::matrix_for_height;
using common::raw_frames_input;
using common::raw_sound_input;
using common::rgba_to_yuv420;
using common::write_all;
namespace {

namespace fs = std::filesystem;

// Encodes that may still be finishing while the next is fed: enough to hide x264's last
// frames and ffmpeg's exit, few enough to bound the memory of large pictures.
constexpr std::size_t most_finishing = 1;
// Segments encoded by one ffmpeg, each by an x264 of its own fed through split and trim:
// a segment's bytes are the same as when it is encoded alone, and the start of an ffmpeg
// (its libraries loaded, about 0.3 s of CPU here) is paid once for several. Its x264s live
// until it ends, so large pictures get fewer: about 128 bytes a pixel each, within a budget.
constexpr std::size_t most_segments_per_encode = 8;
constexpr std::int64_t encode_memory_budget = std::int64_t{512} << 20;
constexpr std::int64_t x264_bytes_per_pixel = 128;

std::size_t segments_per_encode(int width, int height) {
  const std::int64_t each = x264_bytes_per_pixel * width * height;
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(encode_memory_budget / each, 1, most_segments_per_encode));
}
constexpr const char* list_name = "segments.txt";
constexpr const char* soundtrack_name = "soundtrack.mp4";
constexpr const char* watcher_shell = "/bin/sh";

// A name as ffmpeg's concat list takes it: in single quotes, a quote written '\''.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (const char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// An entry of the concat list: the file, or the stretch of it the segment is.
std::string segment_url(const SegmentBytes& s) {
  if (s.path.find_first_of("\n\r") != std::string::npos) {
    throw Failure("cannot join " + s.path + ": its name holds a line break");
  }
  const std::string file = file_url(fs::absolute(s.path).string());
  if (s.size < 0) return file;
  return "subfile,,start," + std::to_string(s.offset) + ",end," + std::to_string(s.offset + s.size) +
         ",,:" + file;
}

// The list of segments for the concat demuxer, in folder.
std::string write_list(const WorkFolder& folder, const std::vector<SegmentBytes>& segments,
                       const std::string& shown) {
  const std::string path = folder.path() + "/" + list_name;
  std::string text = "ffconcat version 1.0\n";
  for (std::size_t k = 0; k < segments.size(); ++k) {
    text += "file " + quoted(segment_url(segments[k])) + "\n";
  }
  const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw Failure(cannot_write(shown, errno));
  write_all(fd.get(), text.data(), text.size(), shown);
  return path;
}

std::vector<std::string> concat_input(const std::string& list) {
  return {"-protocol_whitelist", "file,subfile", "-f", "concat", "-safe", "0", "-i", file_url(list)};
}

}  // namespace

WorkFolder::WorkFolder(const std::string& near) {
  std::string folder;
  if (near.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
  } else {
    folder = fs::path(near).parent_path().string();
    if (folder.empty()) folder = ".";
  }
  std::string name = folder + "/.swarmsong-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) {
    throw Failure("cannot make a working folder in " + folder + ": " + std::strerror(errno));
  }
  path_ = std::move(name);
  std::array<int, 2> pipe{-1, -1};
  if (pipe2(pipe.data(), O_CLOEXEC) != 0) {
    const int error = errno;
    rmdir(path_.c_str());
    throw Failure("cannot make a pipe: " + std::string(std::strerror(error)));
  }
  const UniqueFd end(pipe[0]);
  lifeline_.reset(pipe[1]);
  try {
    // In a process group of its own, as every child: a Ctrl-C meant for the capture does
    // not end it. An encode orphaned at that moment may still make a file as the folder
    // goes; the second pass takes that too.
    watcher_.emplace(watcher_shell,
                     std::vector<std::string>{"sh", "-c",
                                              "/bin/cat >/dev/null; /bin/rm -rf -- \"$1\"; "
                                              "/bin/sleep 2; exec /bin/rm -rf -- \"$1\"",
                                              "sh", path_},
                     std::vector<ChildDescriptor>{{STDIN_FILENO, end.get()},
                                                  {STDOUT_FILENO, -1},
                                                  {STDERR_FILENO, -1}});
  } catch (const Failure&) {
    rmdir(path_.c_str());
    throw;
  }
}

WorkFolder::~WorkFolder() {
  // Only this process writes in it (mode 0700); what it holds are plain files. The
  // watcher has nothing left to do.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  watcher_.reset();
  lifeline_.reset();
}

struct SegmentEncoder::Job {
  std::vector<Span> pieces;       // the segments it encodes, in order
  std::vector<std::string> paths;  // their files
  std::int64_t frames = 0;         // all of theirs
  std::optional<FedFfmpeg> ffmpeg;
  std::int64_t sent = 0;
};

SegmentEncoder::SegmentEncoder(const VideoPrograms& programs, const WorkFolder& folder,
                               std::vector<Span> segments, const Picture& picture,
                               const Encoding& encoding, std::string shown)
    : programs_(programs),
      folder_(folder.path()),
      shown_(std::move(shown)),
      segments_(std::move(segments)),
      width_(picture.width),
      height_(picture.height),
      fps_(picture.fps),
      encoding_(encoding) {}

SegmentEncoder::~SegmentEncoder() = default;

std::unique_ptr<SegmentEncoder::Job> SegmentEncoder::start_next() {
  auto job = std::make_unique<Job>();
  const std::size_t count = std::min(segments_per_encode(width_, height_), segments_.size() - started_);
  // One x264 a segment, each given its own frames from the start, timed from zero.
  std::string graph = "[0:v]split=" + std::to_string(count);
  for (std::size_t i = 0; i < count; ++i) graph += "[in" + std::to_string(i) + "]";
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < count; ++i) {
    const Span& piece = segments_[started_ + i];
    char name[32];
    std::snprintf(name, sizeof name, "/%06zu.mp4", started_ + i);
    job->pieces.push_back(piece);
    job->paths.push_back(folder_ + name);
    const std::string n = std::to_string(i);
    graph += ";[in" + n + "]trim=start_frame=" + std::to_string(job->frames) +
             ":end_frame=" + std::to_string(job->frames + piece.frames) +
             ",setpts=PTS-STARTPTS[out" + n + "]";
    job->frames += piece.frames;
    outputs.insert(outputs.end(), {"-map", "[out" + n + "]"});
    const std::vector<std::string> h264 = h264_arguments(width_, height_, fps_, encoding_);
    outputs.insert(outputs.end(), h264.begin(), h264.end());
    outputs.insert(outputs.end(), bitexact_arguments.begin(), bitexact_arguments.end());
    outputs.insert(outputs.end(), {"-f", "mp4", file_url(job->paths.back())});
  }
  started_ += count;
  std::vector<std::string> argv = ffmpeg_preamble();
  add(argv, raw_frames_input("yuv420p", width_, height_, fps_));
  add(argv, {"-filter_complex", graph});
  add(argv, outputs);
  std::vector<GivenName> names;
  for (const std::string& path : job->paths) names.emplace_back(file_url(path), shown_);
  job->ffmpeg.emplace(programs_.ffmpeg, argv, std::vector<ChildDescriptor>{{STDOUT_FILENO, -1}},
                      std::move(names));
  return job;
}

void SegmentEncoder::encode_frame(const std::vector<std::uint8_t>& rgba) {
  try {
    feed(rgba);
  } catch (const Failure& failure) {
    fail_telling_a_full_disk(failure, folder_, shown_);
  }
}

void SegmentEncoder::feed(const std::vector<std::uint8_t>& rgba) {
  if (!feeding_) {
    if (!waiting_ && started_ == segments_.size()) throw Failure("more frames than the span holds");
    feeding_ = waiting_ ? std::move(waiting_) : start_next();
  }
  // The next encode starts now, so that its ffmpeg has loaded when its first frame comes.
  if (!waiting_ && started_ < segments_.size()) waiting_ = start_next();
  Job& job = *feeding_;
  yuv_.resize(static_cast<std::size_t>(width_) * height_ * 3 / 2);
  rgba_to_yuv420(rgba.data(), width_, height_, matrix_for_height(height_), yuv_.data());
  job.ffmpeg->feed(yuv_.data(), yuv_.size());
  if (++job.sent < job.frames) return;
  job.ffmpeg->end_input();  // ffmpeg sees the end of its segments
  finishing_.push_back(std::move(feeding_));
  while (finishing_.size() > most_finishing) {
    wait_for(*finishing_.front());
    finishing_.pop_front();
  }
}

void SegmentEncoder::wait_for(Job& job) {
  job.ffmpeg->finish();
  for (const std::string& path : job.paths) {
    check_wrote_something(path, -1, "for " + shown_);
    done_.push_back({path, 0, -1});
  }
}

std::vector<SegmentBytes> SegmentEncoder::finish() {
  if (feeding_ || started_ < segments_.size()) throw Failure("the frames ended before the span did");
  try {
    while (!finishing_.empty()) {
      wait_for(*finishing_.front());
      finishing_.pop_front();
    }
  } catch (const Failure& failure) {
    fail_telling_a_full_disk(failure, folder_, shown_);
  }
  return done_;
}

void check_segments(const std::vector<SegmentBytes>& segments,
                    const std::vector<std::int64_t>& expected, int width, int height,
                    const std::string& cannot) {
  if (segments.size() != expected.size()) {
    throw Failure(cannot + "it holds " + std::to_string(segments.size()) + " segments, not " +
                  std::to_string(expected.size()));
  }
  std::string headers;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const std::string segment = "segment " + std::to_string(k + 1);
    Mp4VideoIndex index;
    try {
      index = mp4_video_index(segments[k]);
    } catch (const Failure& refused) {
      throw Failure(cannot + segment + " is refused: " + refused.what());
    }
    if (k == 0) headers = index.headers;
    if (index.headers != headers) {
      throw Failure(cannot + "the stream headers of " + segment + " differ from the first segment's");
    }
    if (index.width != width || index.height != height) {
      throw Failure(cannot + "it holds pictures of " + std::to_string(index.width) + " x " +
                    std::to_string(index.height) + ", not " + std::to_string(width) + " x " +
                    std::to_string(height));
    }
    if (index.frames != expected[k]) {
      throw Failure(cannot + segment + " holds " + std::to_string(index.frames) + " frames, not " +
                    std::to_string(expected[k]));
    }
    if (!index.starts_with_key_frame) throw Failure(cannot + segment + " does not start with a key frame");
  }
}

SoundtrackEncoder::SoundtrackEncoder(const VideoPrograms& programs, const WorkFolder& folder,
                                     const synth::Synth& sound, std::int64_t samples,
                                     int audio_rate) {
  file_ = std::make_unique<Output>(folder.path() + "/" + soundtrack_name);
  EncoderCommand command;
  command.exact_audio = true;
  command.reads_back = false;
  command.argv = ffmpeg_preamble();
  add(command.argv, raw_sound_input());
  add(command.argv, aac_arguments(audio_rate));
  command.argv.insert(command.argv.end(), bitexact_arguments.begin(), bitexact_arguments.end());
  command.given_path = file_url(file_->path_for_child(child_file_fd));
  command.argv.insert(command.argv.end(), {"-f", "mp4", command.given_path});
  encoder_ = std::make_unique<Encoder>(programs, *file_, std::move(command), 0, samples, &sound);
}

SoundtrackEncoder::~SoundtrackEncoder() = default;

SegmentBytes SoundtrackEncoder::finish() {
  try {
    encoder_->finish();
  } catch (const Failure& failure) {
    fail_telling_a_full_disk(failure, fs::path(file_->path()).parent_path().string(), file_->path());
  }
  file_->commit();
  return {file_->path()};
}

void join_segments(const VideoPrograms& programs, const WorkFolder& folder,
                   const std::vector<SegmentBytes>& segments, const VideoTarget& target,
                   Output& video, const Span& span, const SegmentBytes* soundtrack, int audio_rate,
                   const std::vector<std::string>& tags) {
  const std::string list = write_list(folder, segments, video.path());
  const bool h264 = target.kind == VideoKind::h264;
  if (h264 && soundtrack == nullptr) throw Failure("cannot join " + video.path() + ": no soundtrack");
  EncoderCommand command;
  command.exact_audio = true;
  command.argv = ffmpeg_preamble();
  add(command.argv, concat_input(list));
  if (h264) {
    command.argv.insert(command.argv.end(),
                        {"-protocol_whitelist", "file,subfile", "-i", segment_url(*soundtrack),
                         "-map", "0:v", "-map", "1:a", "-c", "copy"});
  } else {
    command.argv.insert(command.argv.end(), {"-map", "0:v", "-map", "0:a", "-c", "copy"});
  }
  command.argv.insert(command.argv.end(), tags.begin(), tags.end());
  command.argv.insert(command.argv.end(), bitexact_arguments.begin(), bitexact_arguments.end());
  const std::string format = (target.codecs != nullptr ? *target.codecs : stream_codecs()).format;
  command.argv.insert(command.argv.end(), {"-f", format});
  if (video.is_stream()) {
    add(command.argv, stream_container_arguments(format));
    command.given_path = "pipe:1";
  } else {
    if (h264) {
      const std::vector<std::string> published = published_file_arguments();
      command.argv.insert(command.argv.end(), published.begin(), published.end());
      command.audio_lead_seconds = aac_priming_seconds(audio_rate);
    }
    command.given_path = file_url(video.path_for_child(child_file_fd));
  }
  command.argv.push_back(command.given_path);
  try {
    Encoder join(programs, video, std::move(command), span.frames, span.samples, nullptr);
    join.finish();
  } catch (const Failure& failure) {
    const fs::path where = fs::path(video.path()).parent_path();
    fail_telling_a_full_disk(failure, video.is_stream() ? folder.path() : where.empty() ? "." : where.string(),
                             video.path());
  }
}

}  // namespace capture
