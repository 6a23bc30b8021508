// What a lossless video this tool writes says it holds (the span's frames, the frame
// rate, the picture's size and the tool's version, as tags of the file), and the check
// that a video given to --from holds what the capture asks for.
#pragma once

#include <string>
#include <vector>

#include "common/picture.hpp"
#include "common/span.hpp"

namespace capture {

// ffmpeg's arguments that tag a lossless video with what it holds: span's frames, of
// width x height at fps.
std::vector<std::string> held_tag_arguments(const common::Span& span, int fps, int width, int height);

// Reads the tags of the video at path with ffprobe and throws Failure (status 1), in a
// line naming the difference, unless they say it holds span's frames at picture's rate
// and size, made by this version. A video without them (lossy, or not made by this tool)
// and one that is not a file (standard input, a pipe: it would be read twice) are
// refused too. Returns the file's own name (/dev/stdin redirected from a
// file: that file), for ffmpeg to read.
std::string check_source_holds(const std::string& ffprobe, const std::string& path,
                               const common::Span& span, const common::Picture& picture);

}  // namespace capture
