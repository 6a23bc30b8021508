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

// Raw frames of width x height at fps on stdin, as pixel_format ("rgba", "yuv420p").
std::vector<std::string> raw_frames_input(const char* pixel_format, int width, int height, int fps);
// The soundtrack as the synthesizer makes it (16-bit mono at its rate) on sound_fd.
std::vector<std::string> raw_sound_input();

// more, added at the end of arguments.
void add(std::vector<std::string>& arguments, const std::vector<std::string>& more);

}  // namespace common
