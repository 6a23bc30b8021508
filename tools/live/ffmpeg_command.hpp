// ffmpeg's command for one connection of the stream, built apart from running it: pure,
// from the destination, the picture and the stream's time at its start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/picture.hpp"
#include "destination.hpp"

namespace live {

// The stream's frames, as the capture's: their size, rate, and how many times larger
// each way the picture is drawn before it is scaled down (the command line's defaults:
// 640 x 480 at 30 fps, drawn once).
using Picture = common::Picture;

// ffmpeg's descriptors beyond its standard ones and the soundtrack's (common::sound_fd):
// the options that hold the stream key (read as a preset file, so the key is on no
// command line), and the HLS folder (its files named through it, so no path the user
// gave is ever read by ffmpeg as a pattern or a protocol).
inline constexpr int key_options_fd = 5;
inline constexpr int folder_fd = 6;

// The names written in the HLS folder: the playlist as viewers see it, ffmpeg's own
// playlist (published as the first once every segment it lists is whole), and the
// segments.
inline constexpr const char* playlist_name = "live.m3u8";
inline constexpr const char* ffmpeg_playlist_name = ".live.m3u8.ffmpeg";
inline constexpr const char* segment_pattern = "live%d.ts";
// Each segment lasts the key frame interval; the playlist lists a few of them.
inline constexpr int playlist_segments = 5;

struct FfmpegCommand {
  std::vector<std::string> argv;
  std::string given;  // the name ffmpeg is given for the output, for its complaints
};

// ffmpeg reading 4:2:0 frames on stdin and the synthesizer's samples on pipe:3, encoding
// H.264 High at the sites' steady bit rate with a key frame every 2 s and AAC-LC stereo
// at 48 kHz, its timestamps starting at offset_us (the stream's time when it starts), to
// an FLV stream (RTMP), an MPEG-TS stream (SRT) or rolling HLS segments. with_key: ffmpeg
// reads the key's options from key_options_fd.
FfmpegCommand ffmpeg_command(const Destination& destination, const Picture& picture,
                             bool with_key, std::int64_t offset_us);

// What ffmpeg reads from key_options_fd: the key as the protocol's stream name (RTMP's
// play path, SRT's stream id). The key holds no line break.
std::string key_options(Kind kind, const std::string& key);

}  // namespace live
