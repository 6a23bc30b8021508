// What a video's name says it is: the containers whose codecs the tool chooses, and for
// every other name, ffmpeg's own choice; those a read-back cannot check refused.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

// The codecs of a container chosen here, by the name's extension.
struct Codecs {
  std::string_view extension;
  const char* format;  // ffmpeg's name for the container
  bool sends_yuv;      // frames go as 4:2:0 YUV, converted here, rather than as RGBA
  std::array<const char*, 8> arguments;  // null at the end when fewer
};

// Whether a name ends with an extension, without regard to case: V.MP4 is an MP4 to
// whoever names it so.
bool ends_with_any_case(std::string_view name, std::string_view extension);

// The codecs chosen for a video of this name, without regard to case; none for a name
// left to ffmpeg.
const Codecs* codecs_for(std::string_view path);
// A stream's, when its name says nothing (/dev/stdout): Matroska.
const Codecs& stream_codecs();
// What a container of ffmpeg's format name needs to be written to a stream, which
// cannot be sought back in: MP4 and MOV fragmented, their index up front and empty.
std::vector<std::string> stream_container_arguments(std::string_view format);

// What a video of this name is made of: H.264 (.mp4, .m4v, .mov), made of segments by a
// file and joined by stream copy; lossless (.mkv); or whatever ffmpeg picks for the name.
enum class VideoKind { h264, lossless, other };
VideoKind video_kind(const std::string& path);

// The video a run makes, told apart once from its name: its kind, and the codecs chosen
// for it, none when its container is left to ffmpeg to guess from the name's extension.
// Whether it is a file or a stream is known only once it is opened (Output).
struct VideoTarget {
  std::string path;  // empty: no video
  VideoKind kind = VideoKind::other;
  const Codecs* codecs = nullptr;
};
VideoTarget video_target(const std::string& path);

// The extensions of the containers chosen here, listed for a message: every one
// (".mp4, .m4v, .mov or .mkv"), or those of one kind (".mp4, .m4v or .mov").
std::string extensions_listed(std::optional<VideoKind> kind = std::nullopt);
// Throws Failure (status 2) when a video file of this name would be an MPEG transport or
// program stream (.ts, .m2ts, .mts, .m2t, .mpg, .mpeg, .vob): these start their streams
// at an offset that no read-back can tell from sound, so the file could never be checked
// and every render into one would be thrown away at the end. A stream (a FIFO, a socket,
// a descriptor) is never read back, and is let through.
void refuse_uncheckable_container(const std::string& video_path);

// Why a render farm cannot make a video of this name, or "": it joins its clips only in
// a container chosen here.
std::string why_no_farm_video(const std::string& path);

}  // namespace capture
