// The whole capture, from options to finished files. Every resource (the EGL display
// and contexts, ffmpeg, the files not yet complete) is held by an object that gives it up
// on the way out, so an error and an interruption leave the same way: nothing
// half-written, no temporary file, no process left behind.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "containers.hpp"
#include "common/drawing.hpp"
#include "common/failure.hpp"
#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "common/scene_clock.hpp"
#include "common/sound.hpp"
#include "encoder.hpp"
#include "frames.hpp"
#include "lossless_tags.hpp"
#include "offscreen/offscreen.hpp"
#include "outputs.hpp"
#include "plan.hpp"
#include "run.hpp"
#include "segments.hpp"
#include "source.hpp"
#include "status.hpp"
#include "stems.hpp"
#include "synth/synth.hpp"

namespace capture {

using common::Clock;
using common::Frame;
using common::Picture;
using common::check_drawable;
using common::draw_frames;
using common::frame_scene_times;
using common::jobs_that_fit;
using common::sound_at;
using common::stop_if_interrupted;
using common::write_wav;
namespace {

// Frames done of the total, the rate and the time left, on one line rewritten in place;
// only on a terminal, so logs and pipes stay clean.
struct Progress {
  bool on = isatty(STDERR_FILENO) == 1;
  Clock::time_point start = Clock::now();
  Clock::time_point last_shown{};

  bool due(bool last) {
    const auto now = Clock::now();
    if (!on || (!last && now - last_shown < std::chrono::milliseconds(250))) return false;
    last_shown = now;
    return true;
  }

  // The synthesizer brought from the start of the piece to a late --start.
  void catch_up(std::int64_t done, std::int64_t total) {
    if (!due(false)) return;
    std::fprintf(stderr, "\rsound: catching up to %.0f s into the piece, %3d %% ",
                 static_cast<double>(total) / synth::sample_rate,
                 static_cast<int>(100 * done / total));
  }

  void show(std::int64_t done, std::int64_t total) {
    if (!due(done == total)) return;
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const auto left = rate > 0 ? static_cast<long>(static_cast<double>(total - done) / rate) : 0L;
    // Padded to wipe a longer line shown before it.
    std::fprintf(stderr, "\rframe %lld of %lld, %.1f frames/s, %ld:%02ld left          ",
                 static_cast<long long>(done), static_cast<long long>(total), rate, left / 60,
                 left % 60);
    if (done == total) std::fputc('\n', stderr);
  }
  // Leaves the line for a message that follows.
  ~Progress() {
    if (on && last_shown != Clock::time_point{} && std::uncaught_exceptions() > 0) {
      std::fputc('\n', stderr);
    }
  }
};

// Checks the outputs before anything is made: no two name the same file, nor a frame the
// capture makes (status 2); a video's container can be read back; what captures that
// stopped in the middle left where these go is cleared; each frame to be replaced can be.
FramesFound check_outputs(const CaptureJob& job) {
  std::vector<NamedOutput> outputs = {
      {"-o", job.video.path}, {"--wav", job.wav_path}, {"--frames", job.frames_dir, true}};
  for (int part = 0; part < stem_count && !job.stems_dir.empty(); ++part) {
    outputs.push_back({"--stems", stem_path(job.stems_dir, part)});
  }
  check_names_distinct(outputs);
  if (!job.video.path.empty()) refuse_uncheckable_container(job.video.path);
  clear_leftovers_beside(outputs);
  if (job.frames_dir.empty()) return {};
  return check_frames_free(job.frames_dir, job.span.first_frame, job.span.frames, outputs);
}

// Every output of a capture, open.
struct OpenOutputs {
  std::optional<Frames> frames;
  std::optional<Output> wav;
  std::optional<Output> video;
  std::optional<Stems> stems;
};

// Every output is opened, and every folder tried, before anything is rendered.
// The frames folder first: another output may go into it.
void open_outputs(const CaptureJob& job, FramesFound frames_found, OpenOutputs& open, FoldersMade& folders) {
  if (!job.frames_dir.empty()) {
    make_frames_folder(job.frames_dir, folders);
    open.frames.emplace(job.frames_dir, job.span.first_frame, std::move(frames_found));
  }
  if (!job.wav_path.empty()) open.wav.emplace(job.wav_path);
  // A name whose container ffmpeg must tell from its extension keeps one all along.
  if (!job.video.path.empty()) {
    open.video.emplace(job.video.path, job.video.codecs != nullptr ? PendingFile::Naming::unnamed_where_possible
                                                                   : PendingFile::Naming::hidden_name);
  }
  if (!job.stems_dir.empty()) open.stems.emplace(job.stems_dir, folders);
}

// All done: the finished files, the frames among them, take their names, the streams
// are closed, and no file is replaced unless every one can be.
void commit_outputs(OpenOutputs& open) {
  std::vector<Output*> outputs;
  if (open.video) outputs.push_back(&*open.video);
  if (open.wav) outputs.push_back(&*open.wav);
  if (open.stems) {
    const std::vector<Output*> parts = open.stems->outputs();
    outputs.insert(outputs.end(), parts.begin(), parts.end());
  }
  commit_together(outputs, open.frames ? open.frames->files() : std::vector<PendingFile*>{});
}

}  // namespace

void run_capture(const CaptureJob& job, std::int64_t& frames_written, FoldersMade& folders) {
  FramesFound frames_found = check_outputs(job);
  // ffmpeg and ffprobe are looked for first: when either is missing nothing has been made.
  std::optional<VideoPrograms> programs;
  if (!job.video.path.empty()) programs = find_video_programs();
  const bool pictures = !job.video.path.empty() || !job.frames_dir.empty();
  const Picture& picture = job.picture;
  const std::string source =
      job.source_path.empty() ? ""
                              : check_source_holds(programs->ffprobe, job.source_path, job.span, picture);
  const int jobs = jobs_that_fit(job.contexts, picture);
  // EGL before any output: when it is missing, nothing has been made yet.
  std::optional<offscreen::Display> egl;
  const bool drawn = pictures && job.source_path.empty();
  if (drawn) {
    offscreen::share_cores(jobs);
    egl.emplace();
    check_drawable(*egl, picture.width, picture.height, picture.supersample);
  }

  OpenOutputs open;
  open_outputs(job, std::move(frames_found), open, folders);
  std::optional<Frames>& frames = open.frames;
  std::optional<Output>& wav = open.wav;
  std::optional<Output>& video = open.video;
  std::optional<Stems>& stems = open.stems;

  Progress progress;
  // The synthesizer from the start of the piece to the first sample, once for every
  // output, and before ffmpeg starts, so that a late start is never taken for a stall.
  std::unique_ptr<synth::Synth> sound;
  if (wav || video || stems) {
    sound = sound_at(job.span.first_sample,
                     [&](std::int64_t done) { progress.catch_up(done, job.span.first_sample); });
  }
  if (wav) write_wav(wav->fd(), job.wav_path, *sound, job.span.samples);

  if (stems) stems->write(*sound, job.span.samples);

  if (pictures) {
    // An H.264 file is made of segments, encoded as the frames come and joined at the
    // end, as a render farm's are; a stream, or another container, is encoded whole.
    // The working folder outlives the encodes that write into it.
    std::optional<WorkFolder> work;
    std::optional<SegmentEncoder> segments;
    std::optional<SoundtrackEncoder> soundtrack;
    std::optional<Encoder> encoder;
    if (video && !video->is_stream() && job.video.kind == VideoKind::h264) {
      work.emplace(job.video.path);
      soundtrack.emplace(*programs, *work, *sound, job.span.samples, job.encoding.audio_rate);
      segments.emplace(*programs, *work, segment_grid(job.span, picture.fps), picture, job.encoding,
                       job.video.path);
    } else if (video) {
      encoder.emplace(*programs, *video, job.video.codecs, job.span, picture, job.encoding, *sound);
    }
    const auto deliver = [&](const Frame& frame) {
      if (frames) frames->write(frame.index, frame.png);
      if (segments) segments->encode_frame(frame.rgba);
      if (encoder) encoder->encode_frame(frame.rgba);
      progress.show(frame.index - job.span.first_frame + 1, job.span.frames);
    };
    if (drawn) {
      draw_frames(*egl, job.span.first_frame, frame_scene_times(job.span.first_frame, job.span.frames, picture.fps),
                  picture, jobs, !job.frames_dir.empty(), deliver);
    } else {
      read_frames(source, job.span.first_frame, job.span.frames, picture, deliver);
    }
    if (encoder) encoder->finish();
    if (segments) {
      const std::vector<SegmentBytes> made = segments->finish();
      const SegmentBytes sound_made = soundtrack->finish();
      join_segments(*programs, *work, made, job.video, *video, job.span, &sound_made, job.encoding.audio_rate);
    }
  }
  stop_if_interrupted();
  commit_outputs(open);
  if (frames) frames_written = job.span.frames;
}

}  // namespace capture
