// The capture's command line: what to make, of which span of the piece, and how.
#pragma once

#include <string>

#include "common/command_line.hpp"
#include "common/picture.hpp"
#include "common/span.hpp"
#include "containers.hpp"
#include "encoding.hpp"
#include "frame/frame.hpp"
#include "plan.hpp"

namespace capture {

// What a run does: a capture, or one of the modes a render farm asks for.
enum class Mode { capture, version, reference_frame, plan, clip, check_clip, join, soundtrack };

struct Options {
  Mode mode = Mode::capture;
  VideoTarget video;       // its path as given (empty: no video); its kind and codecs once settled
  std::string frames_dir;  // empty: no PNG frames
  std::string wav_path;    // empty: no WAV
  std::string stems_dir;   // empty: no stems
  common::Span span;  // of the piece, at the picture's rate
  // The frames' size (of --scale or --size), rate, and supersampling (each pixel the mean
  // of an N x N block of a larger picture).
  common::Picture picture{frame::picture_width, frame::picture_height, 60, 1};
  int contexts = 1;  // drawing contexts working side by side (--jobs)
  Encoding encoding;  // of a video whose codecs are chosen here
  // The render farm's modes: the span is cut into clips of whole seconds, --clips of them
  // or clips of --clip-seconds; --plan prints the cut, --clip renders clip clip_number
  // into clip_file, --check-clip checks that file, --join joins the clips in join_dir.
  Cut cut;
  int clip_number = 0;  // from 1
  std::string clip_file;
  std::string join_dir;
  // --soundtrack alone encodes the span's soundtrack into this file; with --join, the join
  // copies it in instead of encoding the sound itself.
  std::string soundtrack_file;
  std::string source_path;  // --from: the frames are read from this video, not drawn
  // A render farm's checks that travel with its clips: the version digest a clip's machine
  // must have (--clip), and the reference line its clips must carry (--check-clip, --join).
  std::string expected_version;
  std::string expected_reference;
};

struct ParseResult {
  common::Parsed status = common::Parsed::bad;
  Options options;
  std::string text;  // help or version for exit_now, the complaint for bad
};

ParseResult parse_command_line(int argc, const char* const* argv);

}  // namespace capture
