// ffmpeg's command lines as the tool builds them: the start every run shares, the raw
// inputs it is fed on pipes. Builds argument vectors and runs nothing.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace common {

// The descriptor ffmpeg reads the soundtrack from, as pipe:3.
inline constexpr int sound_fd = 3;

// Every ffmpeg the tool runs starts so: no prompt, no banner, only errors in its log
// (each line of which may be told to the user, and a log that stays small however long
// it runs), and, unless told otherwise, any file it names replaced.
enum class Replacing { yes, no };
std::vector<std::string> ffmpeg_preamble(Replacing replacing = Replacing::yes);

// ffmpeg writes no version string or other data of its build into what it makes.
inline constexpr std::array<const char*, 6> bitexact_arguments = {
    "-fflags", "+bitexact", "-flags:v", "+bitexact", "-flags:a", "+bitexact"};

// Raw frames of width x height at fps on stdin, as pixel_format ("rgba", "yuv420p"), read
// with ffmpeg's input options reading (a queue's length, how long it probes) if any.
std::vector<std::string> raw_frames_input(const char* pixel_format, int width, int height, int fps,
                                          const std::vector<std::string>& reading = {});
// The soundtrack as the synthesizer makes it (16-bit mono at its rate) on sound_fd.
std::vector<std::string> raw_sound_input(const std::vector<std::string>& reading = {});

// The colour tags of 4:2:0 frames of this height, as rgba_to_yuv420 makes them.
std::vector<std::string> colour_arguments(int height);
// The mono soundtrack in both channels at its own level (ffmpeg's own upmix would lower
// it by 3 dB), resampled to rate by libsoxr at its highest precision.
std::vector<std::string> stereo_sound_filter(int rate);

// more, added at the end of arguments.
void add(std::vector<std::string>& arguments, const std::vector<std::string>& more);

}  // namespace common
