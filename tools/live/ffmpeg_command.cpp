// ffmpeg's arguments for a live stream.
#include "ffmpeg_command.hpp"

#include "common/ffmpeg_args.hpp"
#include "common/yuv.hpp"
#include "site_rates.hpp"
#include "synth/synth.hpp"

namespace live {
namespace {

// How long ffmpeg waits on the network for any one read or write before it gives up:
// a server that stopped answering counts as gone.
constexpr const char* network_timeout_us = "10000000";

// x264's fastest presets that the sites' guides name for live streams; veryfast keeps a
// 1280 x 720 stream in real time beside the drawing on two cores.
constexpr const char* live_x264_preset = "veryfast";

// Packets of input ffmpeg queues before a reader waits: a second of frames and more.
constexpr const char* input_queue = "128";
// Each input is read in step with the other as the slots come: ffmpeg must not read
// seconds of one to learn what the command line already says of it.

std::string path_in_folder(const char* name) {
  return "/dev/fd/" + std::to_string(folder_fd) + "/" + name;
}

std::string microseconds_as_seconds(std::int64_t us) {
  const std::string fraction = std::to_string(1000000 + us % 1000000).substr(1);
  return std::to_string(us / 1000000) + "." + fraction;
}

}  // namespace

FfmpegCommand ffmpeg_command(const Destination& destination, const Picture& picture,
                             bool with_key, std::int64_t offset_us) {
  const std::string gop = std::to_string(keyframe_seconds * picture.fps);
  const std::string rate =
      std::to_string(video_bits_per_second(picture.width, picture.height, picture.fps));
  // The buffer of one second makes the rate steady over any second, as the sites check it.
  const char* colours =
      common::matrix_for_height(picture.height) == common::Matrix::bt709 ? "bt709" : "smpte170m";
  FfmpegCommand command;
  // The capture's start, without its -y: this command never had it.
  command.argv = common::ffmpeg_preamble(common::Replacing::no);
  common::add(command.argv, {
      "-f", "rawvideo", "-pix_fmt", "yuv420p",
      "-video_size", std::to_string(picture.width) + "x" + std::to_string(picture.height),
      "-framerate", std::to_string(picture.fps), "-thread_queue_size", input_queue,
      "-analyzeduration", "1", "-i", "pipe:0",
      "-f", "s16le", "-ar", std::to_string(synth::sample_rate), "-ac", "1",
      "-thread_queue_size", input_queue, "-analyzeduration", "1", "-i", "pipe:" + std::to_string(sound_fd),
      "-map", "0:v", "-map", "1:a",
      "-c:v", "libx264", "-preset", live_x264_preset, "-profile:v", "high", "-pix_fmt", "yuv420p",
      "-x264-params", "keyint=" + gop + ":min-keyint=" + gop + ":scenecut=0:bframes=2:nal-hrd=cbr",
      "-b:v", rate, "-minrate", rate, "-maxrate", rate, "-bufsize", rate,
      "-colorspace", colours, "-color_primaries", colours, "-color_trc", colours, "-color_range", "tv",
      // The mono soundtrack in both channels at its own level, resampled by libsoxr, as
      // the capture makes it.
      "-af", "aresample=" + std::to_string(audio_rate) +
                 ":resampler=soxr:precision=28,pan=stereo|c0=c0|c1=c0",
      "-c:a", "aac", "-profile:a", "aac_low", "-b:a", std::to_string(audio_bits_per_second),
      "-output_ts_offset", microseconds_as_seconds(offset_us)});
  std::vector<std::string>& args = command.argv;
  if (with_key) args.insert(args.end(), {"-fpre", "/dev/fd/" + std::to_string(key_options_fd)});
  switch (destination.kind) {
    case Kind::rtmp:
      command.given = destination.text;
      args.insert(args.end(), {"-rw_timeout", network_timeout_us, "-f", "flv",
                               "-flvflags", "no_duration_filesize", command.given});
      break;
    case Kind::srt:
      command.given = destination.text;
      args.insert(args.end(), {"-f", "mpegts", command.given});
      break;
    case Kind::hls:
      command.given = path_in_folder(ffmpeg_playlist_name);
      // Segments are written under a temporary name and renamed, the playlist replaced
      // the same way; those that fall off the playlist are deleted; a restart carries on
      // the playlist there is, its segments numbered on, after a discontinuity.
      args.insert(args.end(), {"-f", "hls", "-hls_time", std::to_string(keyframe_seconds),
                               "-hls_list_size", std::to_string(playlist_segments),
                               "-hls_flags", "delete_segments+temp_file+append_list+independent_segments",
                               "-hls_segment_type", "mpegts",
                               "-hls_segment_filename", path_in_folder(segment_pattern),
                               command.given});
      break;
  }
  return command;
}

std::string key_options(Kind kind, const std::string& key) {
  return std::string(kind == Kind::srt ? "streamid" : "rtmp_playpath") + "=" + key + "\n";
}

}  // namespace live
