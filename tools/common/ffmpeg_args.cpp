#include "common/ffmpeg_args.hpp"

#include "synth/synth.hpp"

namespace common {

std::vector<std::string> ffmpeg_preamble(Replacing replacing) {
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
  if (replacing == Replacing::yes) arguments.emplace_back("-y");
  return arguments;
}

std::vector<std::string> raw_frames_input(const char* pixel_format, int width, int height, int fps) {
  return {"-f", "rawvideo", "-pix_fmt", pixel_format,
          "-video_size", std::to_string(width) + "x" + std::to_string(height),
          "-framerate", std::to_string(fps), "-i", "pipe:0"};
}

std::vector<std::string> raw_sound_input() {
  return {"-f", "s16le", "-ar", std::to_string(synth::sample_rate), "-ac", "1",
          "-i", "pipe:" + std::to_string(sound_fd)};
}

void add(std::vector<std::string>& arguments, const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
}

}  // namespace common
