// One frame of a returned clip compared with the same frame drawn here. The frame is
// decoded by ffmpeg from where the segment lies in the clip file, through its subfile
// protocol, so nothing is copied; it is drawn by a context of its own, as the reference
// frame is.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "common/drawing.hpp"
#include "common/failure.hpp"
#include "common/ffmpeg_args.hpp"
#include "common/logged.hpp"
#include "common/scene_clock.hpp"
#include "content_check.hpp"
#include "offscreen/offscreen.hpp"

namespace capture {

using common::Failure;
using common::Picture;

namespace {

constexpr int rgba_bytes = 4;

// The frame drawn here, top row first as ffmpeg gives its frames.
std::vector<std::uint8_t> drawn_frame(std::int64_t piece_frame, const Picture& picture) {
  const auto row = static_cast<std::size_t>(picture.width) * rgba_bytes;
  std::vector<std::uint8_t> bottom_first(row * static_cast<std::size_t>(picture.height));
  try {
    offscreen::share_cores(1);
    const offscreen::Display display;
    common::check_drawable(display, picture.width, picture.height, picture.supersample);
    offscreen::Context context(display, picture.width, picture.height,
                               common::picture_in_frame(picture.width, picture.height), picture.supersample);
    context.draw(common::frame_scene_times(piece_frame, 1, picture.fps).at(0), bottom_first.data());
  } catch (const offscreen::Error& error) {
    throw Failure(std::string("cannot draw a frame to check a clip by: ") + error.what());
  }
  std::vector<std::uint8_t> top_first(bottom_first.size());
  for (std::size_t y = 0; y < static_cast<std::size_t>(picture.height); ++y) {
    std::copy_n(bottom_first.begin() + static_cast<std::ptrdiff_t>((picture.height - 1 - y) * row), row,
                top_first.begin() + static_cast<std::ptrdiff_t>(y * row));
  }
  return top_first;
}

// The sampled frame decoded from the clip as RGBA, top row first; empty when ffmpeg
// gives no whole frame of the picture's size.
std::vector<std::uint8_t> decoded_frame(const std::string& ffmpeg, const SampledFrame& sampled,
                                        const Picture& picture, const std::string& refused) {
  const std::string url = "subfile,,start," + std::to_string(sampled.segment.offset) + ",end," +
                          std::to_string(sampled.segment.offset + sampled.segment.size) + ",,:" +
                          common::file_url(std::filesystem::absolute(sampled.segment.path).string());
  // The machine's bytes reach one demuxer and one decoder, those the segment was checked
  // to be for, never whatever ffmpeg would guess from them.
  std::vector<std::string> argv = common::ffmpeg_preamble();
  common::add(argv, {"-protocol_whitelist", "file,subfile", "-f", sampled.lossless ? "matroska" : "mp4",
                     "-codec:v", sampled.lossless ? "ffv1" : "h264", "-i", url, "-map", "0:v:0", "-vf",
             "select=eq(n\\," + std::to_string(sampled.frame_in_video) + ")", "-frames:v", "1",
             "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"});
  common::LoggedChild child(ffmpeg, argv, {{STDIN_FILENO, -1}}, {{url, sampled.segment.path}}, {},
                    common::LoggedChild::Stdout::kept);
  const std::optional<int> status = child.wait_stall_time();
  if (status != 0) {
    throw Failure(refused + "its frame " + std::to_string(sampled.piece_frame) +
                  " cannot be decoded: " + child.why_it_failed(status.value_or(-1)));
  }
  const std::size_t size = static_cast<std::size_t>(picture.width) * picture.height * rgba_bytes;
  std::vector<std::uint8_t> frame(size + 1);
  const std::size_t read = std::fread(frame.data(), 1, frame.size(), child.output());
  if (read != size) return {};
  frame.resize(size);
  return frame;
}

// How many blocks of the two frames differ past the tolerance, per mille.
int differing_per_mille(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                        const Picture& picture) {
  int blocks = 0;
  int differing = 0;
  for (int top = 0; top < picture.height; top += compare_block) {
    for (int left = 0; left < picture.width; left += compare_block) {
      std::array<long, 3> sums{};
      int pixels = 0;
      for (int y = top; y < std::min(top + compare_block, picture.height); ++y) {
        for (int x = left; x < std::min(left + compare_block, picture.width); ++x) {
          const std::size_t at = (static_cast<std::size_t>(y) * picture.width + x) * rgba_bytes;
          for (std::size_t c = 0; c < sums.size(); ++c) sums[c] += long{a[at + c]} - long{b[at + c]};
          ++pixels;
        }
      }
      ++blocks;
      for (const long sum : sums) {
        if (std::labs(sum) > static_cast<long>(block_tolerance) * pixels) {
          ++differing;
          break;
        }
      }
    }
  }
  return blocks == 0 ? 0 : static_cast<int>(static_cast<long>(differing) * 1000 / blocks);
}

}  // namespace

void check_frame_content(const std::string& ffmpeg, const SampledFrame& sampled, const Picture& picture,
                         const std::string& refused) {
  const std::vector<std::uint8_t> decoded = decoded_frame(ffmpeg, sampled, picture, refused);
  const std::string frame = "its frame " + std::to_string(sampled.piece_frame);
  if (decoded.empty()) throw Failure(refused + frame + " does not decode to a picture of this size");
  const int differing = differing_per_mille(decoded, drawn_frame(sampled.piece_frame, picture), picture);
  if (differing > differing_blocks_per_mille) {
    char share[32];
    std::snprintf(share, sizeof share, "%d.%d %%", differing / 10, differing % 10);
    throw Failure(refused + frame + " is not the plan's: " + share +
                  " of its picture differs from the frame drawn here");
  }
}

std::int64_t random_below(std::int64_t count) {
  std::random_device source;
  return std::uniform_int_distribution<std::int64_t>(0, count - 1)(source);
}

}  // namespace capture
