// What an MP4 (or a stretch of a file that is one) says of its one H.264 video stream,
// read from its index ('moov') alone: the index lists every frame's size, place and kind,
// so a segment is checked as a join will read it.
#pragma once

#include <cstdint>
#include <string>

namespace capture {

// Where a segment's bytes lie: a whole file, or size bytes from offset of a clip file.
struct SegmentBytes {
  std::string path;
  std::int64_t offset = 0;
  std::int64_t size = -1;  // -1: the whole file
};

struct Mp4VideoIndex {
  std::string headers;  // the 'avcC' box: profile, level, SPS and PPS
  int width = 0;
  int height = 0;
  std::int64_t frames = 0;
  bool starts_with_key_frame = false;
};
// Throws Failure saying what is wrong ("it does not hold one stream") unless the bytes are
// an MP4 of one H.264 stream whose frames all lie inside them.
Mp4VideoIndex mp4_video_index(const SegmentBytes& bytes);

}  // namespace capture
