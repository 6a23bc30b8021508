#include "jobs.hpp"

namespace capture {

using common::Picture;
using common::Span;

Picture picture_of(const Options& o) { return {o.width, o.height, o.fps, o.supersample}; }

CaptureJob capture_job(const Options& o) {
  return {.span = o.span,
          .picture = picture_of(o),
          .jobs = o.jobs,
          .encoding = o.encoding,
          .video = video_target(o.video_path),
          .frames_dir = o.frames_dir,
          .wav_path = o.wav_path,
          .stems_dir = o.stems_dir,
          .source_path = o.source_path};
}

FarmJob farm_job(const Options& o, bool cut) {
  return {.span = o.span,
          .clips = cut ? clip_cut(o.span, o.fps, o.cut) : std::vector<Span>{},
          .picture = picture_of(o),
          .jobs = o.jobs,
          .encoding = o.encoding,
          .video = video_target(o.video_path),
          .clip_number = o.clip_number,
          .clip_file = o.clip_file,
          .join_dir = o.join_dir,
          .soundtrack_file = o.soundtrack_file,
          .expected_version = o.expected_version,
          .expected_reference = o.expected_reference};
}

}  // namespace capture
