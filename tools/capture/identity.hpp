// What names this program and what it draws and encodes with, for a render farm to tell
// that its machines make the same bytes.
#pragma once

#include <string>

namespace capture {

// A text that changes whenever this binary does: its GNU build id, or a checksum of the
// binary itself where it has none.
std::string build_id();

// Lines naming the tool's version and build, and the ffmpeg (libavcodec, libavformat),
// x264 and Mesa (version and renderer) it uses; a part it cannot find says so.
std::string version_text();

// One line: a digest of one fixed frame, 10 s into the piece at fps, drawn in frames of
// width x height with each pixel the mean of supersample x supersample.
std::string reference_frame_line(int fps, int width, int height, int supersample);

}  // namespace capture
