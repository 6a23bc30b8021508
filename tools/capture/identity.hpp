// What names this program and what it draws and encodes with, for a render farm to tell
// that its machines make the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace offscreen {
class Display;
}

namespace capture {

// A text that changes whenever this binary does: its GNU build id, or a checksum of the
// binary itself where it has none.
std::string build_id();

// Lines naming the tool's version and build, and the ffmpeg (libavcodec, libavformat),
// x264 and Mesa (version and renderer) it uses; a part it cannot find says so. The last
// line, "digest HEX", is a digest of the lines before it, which a render farm's clips
// carry so that a machine whose text differs refuses a clip before drawing it. Mesa is
// asked on display when one is given (a clip's own), else on a display of its own.
std::string version_text(const offscreen::Display* display = nullptr);

// The digest that version_text's last line names.
std::string version_digest(const std::string& text);

// The fixed frame a machine's drawing is compared by: 10 s into the piece at fps.
std::int64_t reference_frame(int fps);

// One line: a digest of the reference frame's pixels (rgba, as drawn in frames of
// width x height with each pixel the mean of supersample x supersample), and what it is.
std::string reference_line(const std::vector<std::uint8_t>& rgba, int fps, int width, int height,
                           int supersample);

// reference_line of the reference frame drawn on a display of its own.
std::string reference_frame_line(int fps, int width, int height, int supersample);

}  // namespace capture
