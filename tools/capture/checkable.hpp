// Containers whose files the read-back cannot check, refused before anything is rendered.
#pragma once

#include <string>

namespace capture {

// Throws Failure (status 2) when a video file of this name would be an MPEG transport or
// program stream (.ts, .m2ts, .mts, .m2t, .mpg, .mpeg, .vob): these start their streams
// at an offset that no read-back can tell from sound, so the file could never be checked
// and every render into one would be thrown away at the end. A stream (a FIFO, a socket,
// a descriptor) is never read back, and is let through.
void refuse_uncheckable_container(const std::string& video_path);

}  // namespace capture
