/*
 * Builds ffmpeg argument vectors in pieces, and runs nothing. A command starts with
 * ffmpeg_preamble. Input pieces describe raw data arriving on stdin or on sound_fd. Colour tags
 * and the sound filter are joined on with add. Order matters: ffmpeg applies input options to the
 * next "-i", so caller options come before it.
 */
#include "common/ffmpeg_args.hpp"

#include "common/yuv.hpp"
#include "synth/synth.hpp"

namespace common {

std::vector<std::string> ffmpeg_preamble(Replacing replacing) {
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
  // "-y" lets ffmpeg overwrite an output file that already exists.
  if (replacing == Replacing::yes) arguments.emplace_back("-y");
  return arguments;
}

std::vector<std::string> raw_frames_input(const char* pixel_format, int width, int height, int fps,
                                          const std::vector<std::string>& reading) {
  std::vector<std::string> arguments = {"-f", "rawvideo", "-pix_fmt", pixel_format,
                                        "-video_size", std::to_string(width) + "x" + std::to_string(height),
                                        "-framerate", std::to_string(fps)};
  // The caller's reading options sit after the format options and before "-i", where ffmpeg takes
  // them as this input's options.
  add(arguments, reading);
  add(arguments, {"-i", "pipe:0"});
  return arguments;
}

std::vector<std::string> raw_sound_input(const std::vector<std::string>& reading) {
  std::vector<std::string> arguments = {"-f", "s16le", "-ar", std::to_string(synth::sample_rate), "-ac", "1"};
  add(arguments, reading);
  // With sound_fd at 3, the input is named "pipe:3".
  add(arguments, {"-i", "pipe:" + std::to_string(sound_fd)});
  return arguments;
}

std::vector<std::string> colour_arguments(int height) {
  // SMPTE 170M is BT.601's matrix with the primaries and transfer of today's SD video.
  const char* name = matrix_for_height(height) == Matrix::bt709 ? "bt709" : "smpte170m";
  // One name serves matrix, primaries and transfer alike, and "tv" marks limited range.
  return {"-colorspace", name, "-color_primaries", name, "-color_trc", name, "-color_range", "tv"};
}

std::vector<std::string> stereo_sound_filter(int rate) {
  // pan fills both output channels from input channel 0. A rate of 48000, for example, gives
  // "aresample=48000:resampler=soxr:precision=28,...".
  return {"-af", "aresample=" + std::to_string(rate) + ":resampler=soxr:precision=28,pan=stereo|c0=c0|c1=c0"};
}

void add(std::vector<std::string>& arguments, const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
}

}  // namespace common
