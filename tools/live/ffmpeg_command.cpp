// ffmpeg's arguments for a live stream.
#include "ffmpeg_command.hpp"

#include "common/ffmpeg_args.hpp"
#include "site_rates.hpp"

namespace live {
namespace {

// How long ffmpeg waits on the network for any one read or write before it gives up:
// a server that stopped answering counts as gone.
constexpr const char* network_timeout_us = "10000000";

// x264's fastest presets that the sites' guides name for live streams; veryfast keeps a
// 1280 x 720 stream in real time beside the drawing on two cores.
constexpr const char* live_x264_preset = "veryfast";

// Packets of input ffmpeg queues before a reader waits: a second of frames and more.
// Each input is read in step with the other as the slots come: ffmpeg must not read
// seconds of one to learn what the command line already says of it.
constexpr const char* input_queue = "128";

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
  const std::vector<std::string> reading = {"-thread_queue_size", input_queue, "-analyzeduration", "1"};
  FfmpegCommand command;
  std::vector<std::string>& args = command.argv;
  // No -y: nothing this command writes may be replaced unasked.
  args = common::ffmpeg_preamble(common::Replacing::no);
  common::add(args, common::raw_frames_input("yuv420p", picture.width, picture.height, picture.fps, reading));
  common::add(args, common::raw_sound_input(reading));
  // The buffer of one second makes the rate steady over any second, as the sites check it.
  common::add(args, {"-map", "0:v", "-map", "1:a",
                     "-c:v", "libx264", "-preset", live_x264_preset, "-profile:v", "high", "-pix_fmt", "yuv420p",
                     "-x264-params", "keyint=" + gop + ":min-keyint=" + gop + ":scenecut=0:bframes=2:nal-hrd=cbr",
                     "-b:v", rate, "-minrate", rate, "-maxrate", rate, "-bufsize", rate});
  common::add(args, common::colour_arguments(picture.height));
  common::add(args, common::stereo_sound_filter(audio_rate));
  common::add(args, {"-c:a", "aac", "-profile:a", "aac_low", "-b:a", std::to_string(audio_bits_per_second),
                     "-output_ts_offset", microseconds_as_seconds(offset_us)});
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
