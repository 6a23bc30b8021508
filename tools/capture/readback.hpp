// A finished video read back with ffprobe before it replaces anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace capture {

// How far the audio's end may be from the sound sent, for the codecs chosen here (a
// lossless clip's too): a millisecond of rounding in Matroska's timestamps and a sample.
inline constexpr double exact_audio_seconds = 0.002;

// What was sent to ffmpeg, which the file must hold when it is read back.
struct SentVideo {
  std::int64_t frames = 0;
  std::int64_t samples = 0;
  bool exact_audio = false;  // a container and codec chosen here, whose length is exact
  double lead_seconds = 0;   // played before the sound (a codec's priming left in)
};

// What ffprobe listed of a video, every packet counted without decoding.
struct ProbedStream {
  std::string type;   // "video", "audio", ...
  std::string codec;  // ffmpeg's name for it
  int width = 0;
  int height = 0;
  std::int64_t packets = 0;
  double end_seconds = 0;  // the latest packet's end
};
struct Probed {
  std::vector<ProbedStream> streams;
};

// Runs ffprobe on input (the options that open it, then its name, given as ffprobe sees
// it) and lists every packet to the end. Throws Failure starting "cannot" when ffprobe
// fails, complains or takes longer than the stall time; its words name shown, not given.
Probed probe_packets(const std::string& ffprobe, const std::vector<std::string>& input,
                     const std::vector<common::ChildDescriptor>& descriptors, const std::string& given,
                     const std::string& shown, const std::string& cannot);

// Reads a finished video back with ffprobe, through to its last packet: it must parse and
// hold one video stream of sent.frames frames and one audio stream as long as the samples
// sent. The file is file_fd here, handed to ffprobe as child_file_fd, and given the name
// (a file_url) it opens it by there. Throws Failure saying what is wrong, naming shown_path.
void read_back_video(const std::string& ffprobe, const std::string& given, int file_fd,
                     const std::string& shown_path, const SentVideo& sent);

}  // namespace capture
