// Frames read back from a lossless video instead of drawn: a render farm's clips, joined,
// go through the same encoder as the frames a capture draws, so that a video made on many
// machines is the one made on one. ffmpeg decodes the video into PAM pictures on a pipe,
// turned upside down on the way, as drawn pictures come bottom row first and the encoder
// takes them so; each carries its size, so a video of another size is caught at its first
// frame. ffmpeg is stopped with all it started and waited for on every way out.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/drawing.hpp"
#include "common/failure.hpp"
#include "common/ffmpeg_args.hpp"
#include "common/interrupt.hpp"
#include "common/logged.hpp"
#include "common/process.hpp"
#include "source.hpp"

namespace capture {

using common::ChildDescriptor;
using common::Failure;
using common::Frame;
using common::GivenName;
using common::LoggedChild;
using common::UniqueFd;
using common::add;
using common::ffmpeg_preamble;
using common::file_url;
using common::find_program;
using common::poll_interval;
using common::stop_if_interrupted;
namespace {

// Any error while decoding stops it (-xerror): a damaged slice spoils a frame.
std::vector<std::string> decoder_arguments(const std::string& path) {
  std::vector<std::string> argv = ffmpeg_preamble();
  add(argv, {"-xerror", "-i", file_url(path), "-map", "0:v:0", "-fps_mode", "passthrough",
             "-vf", "vflip", "-f", "image2pipe", "-c:v", "pam", "-pix_fmt", "rgba", "pipe:1"});
  return argv;
}

// ffmpeg decoding path to PAM pictures on a pipe; its messages go to a file of their own.
class Decoder {
 public:
  explicit Decoder(const std::string& path) : path_(path) {
    const std::string ffmpeg = find_program("ffmpeg");
    if (ffmpeg.empty()) throw Failure("ffmpeg not found: --from needs ffmpeg on the PATH");
    std::array<int, 2> out{-1, -1};
    if (pipe2(out.data(), O_CLOEXEC) != 0) {
      throw Failure("cannot make a pipe from ffmpeg: " + error_text(errno));
    }
    fd_.reset(out[0]);
    const UniqueFd pictures(out[1]);
    ffmpeg_.emplace(ffmpeg,
                    decoder_arguments(path),
                    std::vector<ChildDescriptor>{{STDIN_FILENO, -1},
                                                 {STDOUT_FILENO, pictures.get()}},
                    std::vector<GivenName>{{file_url(path), path}});
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Fills bytes from the pipe; false when the video ended first. An interruption stops it.
  bool read_exactly(std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
      if (held_ == 0) {
        stop_if_interrupted();
        pollfd ready{fd_.get(), POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(poll_interval.count())) == 0) continue;
        const ssize_t n = read(fd_.get(), buffer_.data(), buffer_.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw Failure("cannot read " + path_ + ": " + error_text(errno));
        if (n == 0) return false;
        taken_ = 0;
        held_ = static_cast<std::size_t>(n);
      }
      const std::size_t part = std::min(size, held_);
      std::memcpy(bytes, buffer_.data() + taken_, part);
      bytes += part;
      size -= part;
      taken_ += part;
      held_ -= part;
    }
    return true;
  }

  // Reads one PAM header; false at the end of the video. Its size goes to width, height.
  bool read_header(int& width, int& height) {
    std::string header;
    std::uint8_t c = 0;
    while (header.size() < 256 && header.find("ENDHDR\n") == std::string::npos) {
      if (!read_exactly(&c, 1)) {
        if (header.empty()) return false;
        throw Failure("cannot read " + path_ + ": a picture ends early");
      }
      header.push_back(static_cast<char>(c));
    }
    const auto field = [&](const char* name) {
      const std::size_t at = header.find(std::string("\n") + name + " ");
      return at == std::string::npos ? -1 : std::atoi(header.c_str() + at + std::strlen(name) + 2);
    };
    if (header.rfind("P7\n", 0) != 0 || field("DEPTH") != 4 || field("MAXVAL") != 255) {
      throw Failure("cannot read " + path_ + ": ffmpeg gave no RGBA picture");
    }
    width = field("WIDTH");
    height = field("HEIGHT");
    return true;
  }

  // Waits for ffmpeg to end; fails when it did not end well. It has written its last
  // picture, so it ends at once unless it hangs.
  void finish() {
    fd_.reset();
    const std::optional<int> status = ffmpeg_->wait_stall_time();
    if (!status) throw Failure("cannot read " + path_ + ": ffmpeg did not finish");
    // Any error while decoding (a damaged slice, say) spoils a frame: none is let through.
    if (*status != 0 || ffmpeg_->complained()) {
      const std::string complaint = ffmpeg_->first_complaint();
      throw Failure("cannot read " + path_ + ": " + (complaint.empty() ? "ffmpeg failed" : complaint));
    }
  }

 private:
  static std::string error_text(int error) { return std::strerror(error); }

  std::string path_;
  UniqueFd fd_;  // declared before ffmpeg_, so ffmpeg is stopped before its pipe closes
  std::optional<LoggedChild> ffmpeg_;
  std::array<std::uint8_t, 1 << 16> buffer_{};
  std::size_t taken_ = 0;
  std::size_t held_ = 0;
};
}  // namespace

void read_frames(const std::string& path, std::int64_t first, std::int64_t count,
                 const common::Picture& picture, const std::function<void(const Frame&)>& deliver) {
  const int width = picture.width;
  const int height = picture.height;
  Decoder decoder(path);
  Frame frame;
  frame.rgba.resize(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height));
  const auto holds = [&](std::int64_t frames) {
    return path + " holds " +
           (frames > count ? "more frames than" : std::to_string(frames) + " frames, not") +
           " the " + std::to_string(count) + " of the span";
  };
  for (std::int64_t n = 0; n <= count; ++n) {
    int w = 0;
    int h = 0;
    if (!decoder.read_header(w, h)) {
      decoder.finish();  // its own complaint first, when it has one
      if (n == count) return;
      throw Failure(holds(n));
    }
    if (n == count) throw Failure(holds(n + 1));
    if (w != width || h != height) {
      throw Failure(path + " holds pictures of " + std::to_string(w) + " x " + std::to_string(h) +
                    ", not " + std::to_string(width) + " x " + std::to_string(height));
    }
    if (!decoder.read_exactly(frame.rgba.data(), frame.rgba.size())) {
      throw Failure("cannot read " + path + ": a picture ends early");
    }
    frame.index = first + n;
    deliver(frame);
  }
}

}  // namespace capture
