// The video: frames and the soundtrack piped into ffmpeg.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace synth {
struct Synth;
}

namespace capture {

struct Options;
class Output;

// The programs a video needs, found on the PATH before anything is rendered.
struct VideoPrograms {
  std::string ffmpeg;   // encodes
  std::string ffprobe;  // reads the finished file back
};
// Throws Failure when either is missing or cannot be run.
VideoPrograms find_video_programs();

// Whether the container for a video of this name is chosen here (and given to ffmpeg by
// name), rather than left to ffmpeg to guess from the name's extension.
bool container_chosen(const std::string& path);

// ffmpeg's command for a video: the argument vector (never a shell, so no file name can
// change the command) and what it expects on its pipes.
struct EncoderCommand {
  std::vector<std::string> argv;
  std::string given_path;  // the name ffmpeg is given for the video
  bool sends_yuv = false;  // frames converted to 4:2:0 YUV here, for x264
  bool exact_audio = false;
};
EncoderCommand encoder_command(const Output& video, const Options& options, int width,
                               int height);

// ffmpeg writing a video from raw frames on one pipe and the soundtrack on another, fed
// from the synthesizer state sound by a thread of its own. Stopped, with all it started,
// and waited for when the object goes before finish() succeeded.
class Encoder {
 public:
  Encoder(const VideoPrograms& programs, const Output& video, const Options& options, int width,
          int height, const synth::Synth& sound);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void encode_frame(const std::vector<std::uint8_t>& rgba);
  // Closes the pipes, waits for ffmpeg and reads a file back; throws when it did not
  // finish well.
  void finish();

 private:
  struct Running;  // the process, its pipes and the sound thread
  std::unique_ptr<Running> running_;
};

}  // namespace capture
