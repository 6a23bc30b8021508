// The video: frames and the soundtrack piped into ffmpeg.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ffmpeg_args.hpp"
#include "common/picture.hpp"
#include "common/span.hpp"
#include "containers.hpp"
#include "encoding.hpp"

namespace synth {
struct Synth;
}

namespace capture {

class Output;

// The programs a video needs, found on the PATH before anything is rendered.
struct VideoPrograms {
  std::string ffmpeg;   // encodes
  std::string ffprobe;  // reads the finished file back
};
// Throws Failure when either is missing or cannot be run.
VideoPrograms find_video_programs();

// x264's settings that would otherwise follow the machine, pinned: the thread count (its
// frame threads change the pictures' references), the lookahead's threads, and the CPU's
// own paths (an AVX-512 machine and an AVX2 one differ without cpu-independent). With
// them, and stitchable, which keeps the stream headers of separate encodes identical,
// the H.264 bytes depend only on the frames, x264's version and these settings. The
// thread count follows the picture's size, never the machine: one thread up to
// 1280 x 960, where it costs the least CPU and a segment's encode keeps well ahead of the
// drawing; four above, so that large pictures are encoded as fast as they are drawn.
inline constexpr std::int64_t largest_single_thread_pixels = 1280 * 960;
std::string x264_params(int width, int height);

// x264 as every H.264 video here is made, at the encoding chosen. The standard one,
// "superfast" at its default quality (CRF 23), takes about a third less CPU than
// "veryfast" and, on these frames, keeps more of the picture (SSIM 0.961 against 0.956
// over ten seconds of the piece), at about twice the bit rate, 2.6 Mbit/s at 640 x 480:
// the CPU it leaves is what lets drawing keep the cores. The upload one follows the large
// video sites' recommendations (upload_* below).
// The pictures are converted here with matrix_for_height, and tagged so that every player
// converts them back alike: matrix, primaries, transfer and studio range, written by x264
// into the stream headers (the same in every segment) and by the muxer into the container.
std::vector<std::string> h264_arguments(int width, int height, int fps, const Encoding& encoding);

// What the large video sites recommend for an upload, and what they re-encode best: High
// profile (CABAC, 8x8 transforms), progressive 4:2:0, closed GOPs of half a second with
// two consecutive B-frames at most, and a variable bit rate that follows the size and the
// frame rate. Every key frame is an IDR frame at a fixed interval (no extra ones at scene
// cuts), so every one-second segment still starts with one and they still join. x264's
// medium preset.
// Frames from one key frame to the next: half the frame rate, rounded up, so that a
// one-second segment holds two GOPs at most (at 25 fps: 13 and 12 frames).
int upload_keyframe_interval(int fps);
// The mean bit rate x264 aims at, in bits per second (whole kbit/s, as x264 takes it):
// the sites' figures for 60 fps, by pixel count (so a portrait frame counts as its
// landscape twin), taken between their sizes on a straight line and beyond them in
// proportion; for other rates the straight line through the sites' figures at 30 fps
// (two thirds) and 60 fps, carried on both ways. 12 Mbit/s at 1920 x 1080 and 60 fps,
// 60 at 3840 x 2160, 8 at 1920 x 1080 and 30 fps.
std::int64_t upload_bits_per_second(int width, int height, int fps);

// The soundtrack of an H.264 video: AAC-LC stereo at rate Hz, the mono sound in both
// channels, resampled with libsoxr. 384 kbit/s at 48 kHz, what the large video sites ask
// of stereo AAC; at other rates the same bits per sample.
inline constexpr int aac_bits_per_second = 384000;
inline constexpr int aac_reference_rate = 48000;
std::vector<std::string> aac_arguments(int rate);

// An H.264 file (not a stream) as the video sites ask for it: the index (moov) before the
// data, for a player that starts before the whole file has come, written by a second pass
// that reopens the file by the name ffmpeg was given; and no edit lists, which some sites
// mishandle: the B-frames' delay is taken out by composition offsets that may be
// negative instead, so the first picture is shown at 0. The AAC encoder's priming (its
// first frame, 1024 samples of near silence) then plays before the sound, which starts
// that much late: 21 ms at 48 kHz, well inside what is heard as in step with the picture.
std::vector<std::string> published_file_arguments();
inline constexpr int aac_priming_samples = 1024;
inline double aac_priming_seconds(int rate) { return static_cast<double>(aac_priming_samples) / rate; }

// ffmpeg's command for a video: the argument vector (never a shell, so no file name can
// change the command) and what it expects on its pipes.
struct EncoderCommand {
  std::vector<std::string> argv;
  std::string given_path;  // the name ffmpeg is given for the video
  bool sends_yuv = false;  // frames converted to 4:2:0 YUV here, for x264
  bool exact_audio = false;
  double audio_lead_seconds = 0;  // what the file plays before the sound sent
  // A file is read back when ffmpeg has made it, unless it is a working file that is read
  // back as part of what is made of it.
  bool reads_back = true;
};
// The video holds span's frames, of picture's size and rate, and its samples, in the codecs
// chosen for it (VideoTarget's), or, when none are, ffmpeg's for a file and Matroska's for
// a stream.
EncoderCommand encoder_command(const Output& video, const Codecs* codecs, const common::Span& span,
                               const common::Picture& picture, const Encoding& encoding);

// ffmpeg writing a video from raw frames on one pipe and the soundtrack on another, fed
// from the synthesizer state sound by a thread of its own. Stopped, with all it started,
// and waited for when the object goes before finish() succeeded.
class Encoder {
 public:
  Encoder(const VideoPrograms& programs, const Output& video, const Codecs* codecs, const common::Span& span,
          const common::Picture& picture, const Encoding& encoding, const synth::Synth& sound);
  // ffmpeg run with a command made elsewhere (a join), writing video; it must end with
  // frames frames and samples samples of sound, read back when video is a file. The
  // soundtrack goes to it from sound when that is given.
  Encoder(const VideoPrograms& programs, const Output& video, EncoderCommand command,
          std::int64_t frames, std::int64_t samples, const synth::Synth* sound);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void encode_frame(const std::vector<std::uint8_t>& rgba);
  // Closes the pipes, waits for ffmpeg and reads a file back; throws when it did not
  // finish well.
  void finish();

 private:
  void start(const Output& video, const synth::Synth* sound);
  struct Running;  // the process, its pipes and the sound thread
  std::unique_ptr<Running> running_;
};

}  // namespace capture
