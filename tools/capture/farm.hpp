// The modes a render farm asks of the tool: its identity, a reference frame, the plan, a
// clip rendered, a returned clip checked, the soundtrack encoded once, and the clips
// joined into the final video. Each prints what it prints on stdout and throws Failure
// on any fault; main runs them and tells the failure.
#pragma once

#include <string>
#include <vector>

#include "containers.hpp"
#include "encoding.hpp"
#include "common/picture.hpp"
#include "plan.hpp"
#include "common/span.hpp"

namespace capture {

struct VideoPrograms;

// What a mode that works on clips works from, read once from the command line.
struct FarmJob {
  common::Span span;
  std::vector<common::Span> clips;  // the span's cut (clip_cut); empty for the soundtrack
  common::Picture picture;
  int contexts = 1;  // drawing contexts working side by side
  Encoding encoding;
  VideoTarget video;  // the joined video, whose kind the clips and soundtrack follow
  int clip_number = 0;  // from 1: the clip made or checked
  std::string clip_file;
  std::string join_dir;  // where the clips to join are, DIR/1.clip ...
  std::string soundtrack_file;
  // The version digest a clip's machine must have, and the reference line its clips must
  // carry ("": any).
  std::string expected_version;
  std::string expected_reference;
};

void print_version();
void print_reference_frame(const common::Picture& picture);
// The plan of the span's clips; the video, when named, checked to be one a run could make.
void print_plan(const common::Span& span, const Cut& cut, const common::Picture& picture, const VideoTarget& video);
// Clip clip_number of the plan rendered into the clip file.
void make_clip(const FarmJob& job);
// The clip file returned from a machine checked to be clip clip_number of this plan,
// with the programs found before the span was cut.
void check_returned_clip(const VideoPrograms& programs, const FarmJob& job);
// The span's soundtrack encoded once, into its file.
void make_soundtrack(const FarmJob& job);
// The clips checked and joined into the video.
void join_clips(const FarmJob& job);

}  // namespace capture
