/*
 * Copies from the parsed Options only the fields each mode reads, into a capture's job or a render
 * farm's job, so that code below the command line works from these smaller jobs.
 */
#include "jobs.hpp"

namespace capture {

using common::Span;

CaptureJob capture_job(const Options& o) {
  return {.span = o.span,
          .picture = o.picture,
          .contexts = o.contexts,
          .encoding = o.encoding,
          .video = o.video,
          .frames_dir = o.frames_dir,
          .wav_path = o.wav_path,
          .stems_dir = o.stems_dir,
          .source_path = o.source_path};
}

FarmJob farm_job(const Options& o, bool cut) {
  // clip_cut cuts the span into clips only when cut is true; otherwise clips is left empty. A
  // failure thrown by clip_cut leaves farm_job, and no job is returned.
  return {.span = o.span,
          .clips = cut ? clip_cut(o.span, o.picture.fps, o.cut) : std::vector<Span>{},
          .picture = o.picture,
          .contexts = o.contexts,
          .encoding = o.encoding,
          .video = o.video,
          .clip_number = o.clip_number,
          .clip_file = o.clip_file,
          .join_dir = o.join_dir,
          .soundtrack_file = o.soundtrack_file,
          .expected_version = o.expected_version,
          .expected_reference = o.expected_reference};
}

}  // namespace capture
