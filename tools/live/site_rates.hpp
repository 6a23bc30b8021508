// What the live sites take and ask for: the sizes and frame rates they accept, and the
// steady bit rate they recommend for each.
#pragma once

#include <cstdint>
#include <string>

#include "common/picture.hpp"
#include "destination.hpp"

namespace live {

// The frame rates a site's ingest takes, and the largest picture (2160p, either way up).
inline constexpr int site_lowest_fps = 24;
inline constexpr int highest_fps = 60;
inline constexpr std::int64_t largest_pixels = std::int64_t{3840} * 2160;
inline constexpr int longest_side = 3840;
// The smallest picture a site takes: 240p.
inline constexpr std::int64_t site_smallest_pixels = std::int64_t{426} * 240;

// Throws Failure (bad_usage) saying why when a stream of picture's size and rate cannot
// go to kind. The sites' ingests (rtmp, srt) take 240p to 2160p at 24 to 60 fps; a
// browser, any size up to 2160p at up to 60 fps.
void check_sites_take(Kind kind, const common::Picture& picture);

// The steady video bit rate for width x height at fps, in bits per second: the top of the
// sites' recommended range at 30 fps and at 60 fps, by pixel count between their sizes on
// a straight line; between 30 and 60 fps on a straight line; below 30 fps, the 30 fps
// figure. 1.43 Mbit/s at 640 x 480, 4 at 1280 x 720, 6 at 1920 x 1080 (30 fps).
std::int64_t video_bits_per_second(int width, int height, int fps);

// AAC-LC stereo at 48 kHz and 128 kbit/s, what the sites ask of a live stream's sound.
inline constexpr int audio_rate = 48000;
inline constexpr int audio_bits_per_second = 128000;

// A key frame every 2 s, as the sites require.
inline constexpr int keyframe_seconds = 2;

}  // namespace live
