// The whole capture, from what the command line asks for to finished files.
#pragma once

#include <cstdint>
#include <string>

#include "common/picture.hpp"
#include "common/span.hpp"
#include "containers.hpp"
#include "encoding.hpp"
#include "outputs.hpp"

namespace capture {

// What one capture makes, of which span, and how; an empty path or folder is an output
// not asked for.
struct CaptureJob {
  common::Span span;
  common::Picture picture;
  int contexts = 1;  // drawing contexts working side by side
  Encoding encoding;
  VideoTarget video;
  std::string frames_dir;
  std::string wav_path;
  std::string stems_dir;
  std::string source_path;  // the frames read from this video, not drawn
};

// Makes every output the job asks for, or fails leaving none half-made; counts the PNG
// frames given their names in frames_written (all of them or none), and notes the folders
// it made in folders, for the caller to remove should it fail. Progress is shown when
// stderr is a terminal.
void run_capture(const CaptureJob& job, std::int64_t& frames_written, FoldersMade& folders);

}  // namespace capture
