// H.264 video in segments. Each segment is a fresh x264 encode of its frames alone,
// starting with an IDR frame, closed GOP, stream headers identical to every other's
// (x264's stitchable) and settings that follow no machine, so segments made anywhere join
// by stream copy, and a video made of them is the same file wherever they were made.
// x264 carries rate-control state from frame to frame, so a forced key frame in one long
// encode would not do: each segment needs an encoder of its own, here an ffmpeg.
// ffmpeg's concat demuxer joins them; it reads a clip file's segments where they lie
// (subfile), so a farm's clips are joined without being copied out first.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "failure.hpp"
#include "logged.hpp"
#include "outputs.hpp"
#include "owners.hpp"
#include "readback.hpp"
#include "segments.hpp"
#include "synth/synth.hpp"
#include "writes.hpp"
#include "yuv.hpp"

namespace capture {
namespace {

namespace fs = std::filesystem;

// Encodes that may still be finishing while the next is fed: enough to hide x264's last
// frames and ffmpeg's exit, few enough to bound the memory of large pictures.
constexpr std::size_t most_finishing = 1;
// Segments encoded by one ffmpeg, each by an x264 of its own fed through split and trim:
// a segment's bytes are the same as when it is encoded alone, and the start of an ffmpeg
// (its libraries loaded, about 0.3 s of CPU here) is paid once for several. Its x264s live
// until it ends, so large pictures get fewer: about 128 bytes a pixel each, within a budget.
constexpr std::size_t most_segments_per_encode = 8;
constexpr std::int64_t encode_memory_budget = std::int64_t{512} << 20;
constexpr std::int64_t x264_bytes_per_pixel = 128;

std::size_t segments_per_encode(int width, int height) {
  const std::int64_t each = x264_bytes_per_pixel * width * height;
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(encode_memory_budget / each, 1, most_segments_per_encode));
}
constexpr int frames_pipe_bytes = 1 << 20;
constexpr const char* list_name = "segments.txt";
constexpr const char* soundtrack_name = "soundtrack.mp4";
constexpr const char* watcher_shell = "/bin/sh";

// A name as ffmpeg's concat list takes it: in single quotes, a quote written '\''.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (const char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// An entry of the concat list: the file, or the stretch of it the segment is.
std::string segment_url(const SegmentBytes& s) {
  if (s.path.find_first_of("\n\r") != std::string::npos) {
    throw Failure("cannot join " + s.path + ": its name holds a line break");
  }
  const std::string file = file_url(fs::absolute(s.path).string());
  if (s.size < 0) return file;
  return "subfile,,start," + std::to_string(s.offset) + ",end," + std::to_string(s.offset + s.size) +
         ",,:" + file;
}

// The list of segments for the concat demuxer, in folder.
std::string write_list(const WorkFolder& folder, const std::vector<SegmentBytes>& segments,
                       const std::string& shown) {
  const std::string path = folder.path() + "/" + list_name;
  std::string text = "ffconcat version 1.0\n";
  for (std::size_t k = 0; k < segments.size(); ++k) {
    text += "file " + quoted(segment_url(segments[k])) + "\n";
  }
  const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw Failure(cannot_write(shown, errno));
  write_all(fd.get(), text.data(), text.size(), shown);
  return path;
}

// A failure told as the disk being full when the folder's filesystem has no room left:
// ffmpeg can end well with a file cut short when its writes fail, and its own words, or
// a read-back, would blame the video.
[[noreturn]] void fail_telling_a_full_disk(const Failure& failure, const std::string& folder,
                                           const std::string& shown) {
  constexpr std::uint64_t least_room = 1 << 20;
  struct statvfs room {};
  if (statvfs(folder.c_str(), &room) == 0 &&
      static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize < least_room) {
    throw write_failure(shown, ENOSPC);
  }
  throw failure;
}

std::vector<std::string> concat_input(const std::string& list) {
  return {"-protocol_whitelist", "file,subfile", "-f", "concat", "-safe", "0", "-i", file_url(list)};
}

std::uint64_t big_endian(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// The box of the given type among the boxes in [begin, end) of bytes, as [first, last).
bool find_box(const std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end,
              const char* type, std::size_t& first, std::size_t& last) {
  for (std::size_t at = begin; at + 8 <= end;) {
    std::uint64_t size = big_endian(&bytes[at], 4);
    std::size_t header = 8;
    if (size == 1 && at + 16 <= end) {
      size = big_endian(&bytes[at + 8], 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) return false;
    if (std::memcmp(&bytes[at + 4], type, 4) == 0) {
      first = at;
      last = at + size;
      return true;
    }
    at += size;
  }
  return false;
}

// What a segment's MP4 says of its one video stream, read from its index ('moov') alone:
// the index lists every frame's size, place and kind, so a segment is checked as a join
// will read it without starting a program for it. why is empty when the segment is one
// H.264 stream whose frames all lie inside its bytes.
struct SegmentIndex {
  std::string why;
  std::string headers;  // the 'avcC' box: profile, level, SPS and PPS
  int width = 0;
  int height = 0;
  std::int64_t frames = 0;
  bool starts_with_key_frame = false;
};

// The boxes of one type directly inside [begin, end), each as [first, last).
std::vector<std::pair<std::size_t, std::size_t>> boxes_of(const std::vector<std::uint8_t>& bytes,
                                                          std::size_t begin, std::size_t end,
                                                          const char* type) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t at = begin; at + 8 <= end;) {
    std::size_t first = 0;
    std::size_t last = 0;
    if (!find_box(bytes, at, end, type, first, last)) break;
    found.emplace_back(first, last);
    at = last;
  }
  return found;
}

// The index's tables, as the MP4 format lays them out: a full box's version and flags,
// then its fields; every count checked against the box's size before it is used.
struct Table {
  const std::vector<std::uint8_t>* bytes = nullptr;
  std::size_t first = 0;  // the box
  std::size_t last = 0;
  std::uint64_t field(std::size_t offset, int width) const {
    return first + offset + static_cast<std::size_t>(width) <= last
               ? big_endian(&(*bytes)[first + offset], width)
               : 0;
  }
  bool holds(std::size_t offset, std::uint64_t count, std::size_t each) const {
    return count <= (last - first) / each && first + offset + count * each <= last;
  }
};

SegmentIndex read_index(const std::vector<std::uint8_t>& moov, std::int64_t segment_bytes) {
  SegmentIndex index;
  const auto inside = [&](std::size_t first, std::size_t last, const char* type, std::size_t skip,
                          Table& table) {
    std::size_t f = 0;
    std::size_t l = 0;
    if (!find_box(moov, first + skip, last, type, f, l)) return false;
    table = Table{&moov, f, l};
    return true;
  };
  const auto traks = boxes_of(moov, 8, moov.size(), "trak");
  if (traks.size() != 1) {
    index.why = "it does not hold one stream";
    return index;
  }
  Table mdia, hdlr, minf, stbl, stsd, avc1, avcc, stsz, stsc, stco;
  Table stss;
  const auto [trak_first, trak_last] = traks[0];
  if (!inside(trak_first, trak_last, "mdia", 8, mdia) || !inside(mdia.first, mdia.last, "hdlr", 8, hdlr) ||
      hdlr.field(16, 4) != big_endian(reinterpret_cast<const std::uint8_t*>("vide"), 4) ||
      !inside(mdia.first, mdia.last, "minf", 8, minf) || !inside(minf.first, minf.last, "stbl", 8, stbl) ||
      !inside(stbl.first, stbl.last, "stsd", 8, stsd) || stsd.field(12, 4) != 1 ||
      !inside(stsd.first, stsd.last, "avc1", 16, avc1) ||
      !inside(avc1.first, avc1.last, "avcC", 8 + 78, avcc)) {
    index.why = "it does not hold an H.264 video stream";
    return index;
  }
  index.headers.assign(moov.begin() + static_cast<std::ptrdiff_t>(avcc.first),
                       moov.begin() + static_cast<std::ptrdiff_t>(avcc.last));
  index.width = static_cast<int>(avc1.field(32, 2));
  index.height = static_cast<int>(avc1.field(34, 2));

  const bool wide_offsets = !inside(stbl.first, stbl.last, "stco", 8, stco);
  if ((wide_offsets && !inside(stbl.first, stbl.last, "co64", 8, stco)) ||
      !inside(stbl.first, stbl.last, "stsz", 8, stsz) || !inside(stbl.first, stbl.last, "stsc", 8, stsc)) {
    index.why = "its index has no frame table";
    return index;
  }
  // Frames: their sizes (stsz), how many each chunk holds (stsc), where chunks start.
  const std::uint64_t same_size = stsz.field(12, 4);
  const std::uint64_t frames = stsz.field(16, 4);
  const std::uint64_t chunks = stco.field(12, 4);
  const std::uint64_t runs = stsc.field(12, 4);
  const int offset_width = wide_offsets ? 8 : 4;
  if ((same_size == 0 && !stsz.holds(20, frames, 4)) || !stco.holds(16, chunks, static_cast<std::size_t>(offset_width)) ||
      !stsc.holds(16, runs, 12) || runs == 0 || stsc.field(16, 4) != 1) {
    index.why = "its frame table is damaged";
    return index;
  }
  std::uint64_t frame = 0;
  for (std::uint64_t run = 0; run < runs && frame < frames; ++run) {
    const std::uint64_t first_chunk = stsc.field(16 + run * 12, 4);
    const std::uint64_t next_chunk = run + 1 < runs ? stsc.field(16 + (run + 1) * 12, 4) : chunks + 1;
    const std::uint64_t per_chunk = stsc.field(16 + run * 12 + 4, 4);
    if (first_chunk < 1 || next_chunk <= first_chunk || next_chunk > chunks + 1 || per_chunk == 0) {
      index.why = "its frame table is damaged";
      return index;
    }
    for (std::uint64_t chunk = first_chunk; chunk < next_chunk && frame < frames; ++chunk) {
      std::uint64_t at = stco.field(16 + (chunk - 1) * static_cast<std::uint64_t>(offset_width), offset_width);
      for (std::uint64_t k = 0; k < per_chunk && frame < frames; ++k, ++frame) {
        const std::uint64_t size = same_size != 0 ? same_size : stsz.field(20 + frame * 4, 4);
        if (size == 0 || at > static_cast<std::uint64_t>(segment_bytes) ||
            size > static_cast<std::uint64_t>(segment_bytes) - at) {
          index.why = "frame " + std::to_string(frame + 1) + " lies outside it";
          return index;
        }
        at += size;
      }
    }
  }
  if (frame != frames) {
    index.why = "its frame table is damaged";
    return index;
  }
  index.frames = static_cast<std::int64_t>(frames);
  // No table of key frames: every frame is one.
  index.starts_with_key_frame =
      !inside(stbl.first, stbl.last, "stss", 8, stss) || (stss.field(12, 4) > 0 && stss.field(16, 4) == 1);
  return index;
}

// A segment's index read from its bytes: the top-level boxes, a header at a time, to the
// one that describes the streams.
SegmentIndex segment_index(const SegmentBytes& s) {
  SegmentIndex none;
  none.why = "it is not an MP4";
  const UniqueFd fd(open(s.path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) {
    none.why = "it cannot be read: " + std::string(std::strerror(errno));
    return none;
  }
  const std::int64_t start = s.offset;
  const std::int64_t end = s.size < 0 ? st.st_size : std::min<std::int64_t>(s.offset + s.size, st.st_size);
  for (std::int64_t at = start; at + 8 <= end;) {
    std::array<std::uint8_t, 16> head{};
    if (pread(fd.get(), head.data(), head.size(), at) < 8) return none;
    std::uint64_t size = big_endian(head.data(), 4);
    if (size == 1) size = big_endian(head.data() + 8, 8);
    if (size == 0) size = static_cast<std::uint64_t>(end - at);
    if (size < 8 || size > static_cast<std::uint64_t>(end - at)) return none;
    if (std::memcmp(head.data() + 4, "moov", 4) == 0) {
      constexpr std::uint64_t largest_moov = 64 << 20;
      if (size > largest_moov) return none;
      std::vector<std::uint8_t> moov(size);
      if (pread(fd.get(), moov.data(), moov.size(), at) != static_cast<ssize_t>(size)) return none;
      return read_index(moov, end - start);
    }
    at += static_cast<std::int64_t>(size);
  }
  return none;
}

}  // namespace

WorkFolder::WorkFolder(const std::string& near) {
  std::string folder;
  if (near.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
  } else {
    folder = fs::path(near).parent_path().string();
    if (folder.empty()) folder = ".";
  }
  std::string name = folder + "/.swarmsong-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) {
    throw Failure("cannot make a working folder in " + folder + ": " + std::strerror(errno));
  }
  path_ = std::move(name);
  std::array<int, 2> pipe{-1, -1};
  if (pipe2(pipe.data(), O_CLOEXEC) != 0) {
    const int error = errno;
    rmdir(path_.c_str());
    throw Failure("cannot make a pipe: " + std::string(std::strerror(error)));
  }
  const UniqueFd end(pipe[0]);
  lifeline_.reset(pipe[1]);
  try {
    // In a process group of its own, as every child: a Ctrl-C meant for the capture does
    // not end it. An encode orphaned at that moment may still make a file as the folder
    // goes; the second pass takes that too.
    watcher_.emplace(watcher_shell,
                     std::vector<std::string>{"sh", "-c",
                                              "/bin/cat >/dev/null; /bin/rm -rf -- \"$1\"; "
                                              "/bin/sleep 2; exec /bin/rm -rf -- \"$1\"",
                                              "sh", path_},
                     std::vector<ChildDescriptor>{{STDIN_FILENO, end.get()},
                                                  {STDOUT_FILENO, -1},
                                                  {STDERR_FILENO, -1}});
  } catch (const Failure&) {
    rmdir(path_.c_str());
    throw;
  }
}

WorkFolder::~WorkFolder() {
  // Only this process writes in it (mode 0700); what it holds are plain files. The
  // watcher has nothing left to do.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  watcher_.reset();
  lifeline_.reset();
}

struct SegmentEncoder::Job {
  std::vector<Span> pieces;       // the segments it encodes, in order
  std::vector<std::string> paths;  // their files
  std::int64_t frames = 0;         // all of theirs
  UniqueFd frames_pipe;
  std::optional<LoggedChild> ffmpeg;  // after the pipe: stopped before its pipe closes
  std::int64_t sent = 0;

  std::string complaint(int status) const { return "ffmpeg failed: " + ffmpeg->why_it_failed(status); }
};

SegmentEncoder::SegmentEncoder(const VideoPrograms& programs, const WorkFolder& folder,
                               std::vector<Span> segments, int width, int height, int fps,
                               const Encoding& encoding, std::string shown)
    : programs_(programs),
      folder_(folder.path()),
      shown_(std::move(shown)),
      segments_(std::move(segments)),
      width_(width),
      height_(height),
      fps_(fps),
      encoding_(encoding) {}

SegmentEncoder::~SegmentEncoder() = default;

std::unique_ptr<SegmentEncoder::Job> SegmentEncoder::start_next() {
  auto job = std::make_unique<Job>();
  const std::size_t count = std::min(segments_per_encode(width_, height_), segments_.size() - started_);
  // One x264 a segment, each given its own frames from the start, timed from zero.
  std::string graph = "[0:v]split=" + std::to_string(count);
  for (std::size_t i = 0; i < count; ++i) graph += "[in" + std::to_string(i) + "]";
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < count; ++i) {
    const Span& piece = segments_[started_ + i];
    char name[32];
    std::snprintf(name, sizeof name, "/%06zu.mp4", started_ + i);
    job->pieces.push_back(piece);
    job->paths.push_back(folder_ + name);
    const std::string n = std::to_string(i);
    graph += ";[in" + n + "]trim=start_frame=" + std::to_string(job->frames) +
             ":end_frame=" + std::to_string(job->frames + piece.frames) +
             ",setpts=PTS-STARTPTS[out" + n + "]";
    job->frames += piece.frames;
    outputs.insert(outputs.end(), {"-map", "[out" + n + "]"});
    const std::vector<std::string> h264 = h264_arguments(width_, height_, fps_, encoding_);
    outputs.insert(outputs.end(), h264.begin(), h264.end());
    outputs.insert(outputs.end(), bitexact_arguments.begin(), bitexact_arguments.end());
    outputs.insert(outputs.end(), {"-f", "mp4", file_url(job->paths.back())});
  }
  started_ += count;
  std::array<int, 2> pipe{-1, -1};
  if (pipe2(pipe.data(), O_CLOEXEC) != 0) {
    throw Failure(std::string("cannot make a pipe to ffmpeg: ") + std::strerror(errno));
  }
  const UniqueFd frames_in(pipe[0]);
  job->frames_pipe.reset(pipe[1]);
  const int flags = fcntl(job->frames_pipe.get(), F_GETFL);
  if (flags < 0 || fcntl(job->frames_pipe.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw Failure(std::string("cannot set up a pipe to ffmpeg: ") + std::strerror(errno));
  }
  fcntl(job->frames_pipe.get(), F_SETPIPE_SZ, frames_pipe_bytes);
  std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
      "-f", "rawvideo", "-pix_fmt", "yuv420p",
      "-video_size", std::to_string(width_) + "x" + std::to_string(height_),
      "-framerate", std::to_string(fps_), "-i", "pipe:0", "-filter_complex", graph};
  argv.insert(argv.end(), outputs.begin(), outputs.end());
  std::vector<GivenName> names;
  for (const std::string& path : job->paths) names.emplace_back(file_url(path), shown_);
  job->ffmpeg.emplace(programs_.ffmpeg, argv,
                      std::vector<ChildDescriptor>{{STDIN_FILENO, frames_in.get()},
                                                   {STDOUT_FILENO, -1}},
                      std::move(names), std::vector<std::string>{ffmpeg_malloc_tunables()});
  return job;
}

void SegmentEncoder::encode_frame(const std::vector<std::uint8_t>& rgba) {
  try {
    feed(rgba);
  } catch (const Failure& failure) {
    fail_telling_a_full_disk(failure, folder_, shown_);
  }
}

void SegmentEncoder::feed(const std::vector<std::uint8_t>& rgba) {
  if (!feeding_) {
    if (!waiting_ && started_ == segments_.size()) throw Failure("more frames than the span holds");
    feeding_ = waiting_ ? std::move(waiting_) : start_next();
  }
  // The next encode starts now, so that its ffmpeg has loaded when its first frame comes.
  if (!waiting_ && started_ < segments_.size()) waiting_ = start_next();
  Job& job = *feeding_;
  yuv_.resize(static_cast<std::size_t>(width_) * height_ * 3 / 2);
  rgba_to_yuv420(rgba.data(), width_, height_, matrix_for_height(height_), yuv_.data());
  try {
    write_all(job.frames_pipe.get(), yuv_.data(), yuv_.size(), "ffmpeg", job.ffmpeg->stall_time());
  } catch (const Failure& failure) {
    if (failure.error == ETIMEDOUT) {
      throw Failure("ffmpeg took no frame for " + std::to_string(job.ffmpeg->stall_time()) +
                    " s; stopped it");
    }
    // Most likely ffmpeg has ended; its own words say why.
    job.frames_pipe.reset();
    const std::optional<int> status = job.ffmpeg->wait_until(Clock::now() + std::chrono::seconds(2));
    throw Failure(job.complaint(status.value_or(-1)));
  }
  if (++job.sent < job.frames) return;
  job.frames_pipe.reset();  // ffmpeg sees the end of its segments
  finishing_.push_back(std::move(feeding_));
  while (finishing_.size() > most_finishing) {
    wait_for(*finishing_.front());
    finishing_.pop_front();
  }
}

void SegmentEncoder::wait_for(Job& job) {
  const std::optional<int> status = job.ffmpeg->wait_stall_time();
  if (!status) {
    throw Failure("ffmpeg did not finish within " + std::to_string(job.ffmpeg->stall_time()) +
                  " s; stopped it");
  }
  if (*status != 0) throw Failure(job.complaint(*status));
  for (const std::string& path : job.paths) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
      throw Failure("ffmpeg ended well but wrote nothing for " + shown_);
    }
    done_.push_back({path, 0, -1});
  }
}

std::vector<SegmentBytes> SegmentEncoder::finish() {
  if (feeding_ || started_ < segments_.size()) throw Failure("the frames ended before the span did");
  try {
    while (!finishing_.empty()) {
      wait_for(*finishing_.front());
      finishing_.pop_front();
    }
  } catch (const Failure& failure) {
    fail_telling_a_full_disk(failure, folder_, shown_);
  }
  return done_;
}

void check_segments(const std::vector<SegmentBytes>& segments,
                    const std::vector<std::int64_t>& expected, int width, int height,
                    const std::string& cannot) {
  if (segments.size() != expected.size()) {
    throw Failure(cannot + "it holds " + std::to_string(segments.size()) + " segments, not " +
                  std::to_string(expected.size()));
  }
  std::string headers;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const std::string segment = "segment " + std::to_string(k + 1);
    const SegmentIndex index = segment_index(segments[k]);
    if (!index.why.empty()) throw Failure(cannot + segment + " is refused: " + index.why);
    if (k == 0) headers = index.headers;
    if (index.headers != headers) {
      throw Failure(cannot + "the stream headers of " + segment + " differ from the first segment's");
    }
    if (index.width != width || index.height != height) {
      throw Failure(cannot + "it holds pictures of " + std::to_string(index.width) + " x " +
                    std::to_string(index.height) + ", not " + std::to_string(width) + " x " +
                    std::to_string(height));
    }
    if (index.frames != expected[k]) {
      throw Failure(cannot + segment + " holds " + std::to_string(index.frames) + " frames, not " +
                    std::to_string(expected[k]));
    }
    if (!index.starts_with_key_frame) throw Failure(cannot + segment + " does not start with a key frame");
  }
}

SoundtrackEncoder::SoundtrackEncoder(const VideoPrograms& programs, const WorkFolder& folder,
                                     const synth::Synth& sound, std::int64_t samples,
                                     int audio_rate) {
  file_ = std::make_unique<Output>(folder.path() + "/" + soundtrack_name);
  EncoderCommand command;
  command.exact_audio = true;
  command.reads_back = false;
  command.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                  "-f", "s16le", "-ar", std::to_string(synth::sample_rate), "-ac", "1",
                  "-i", "pipe:" + std::to_string(sound_fd)};
  const std::vector<std::string> aac = aac_arguments(audio_rate);
  command.argv.insert(command.argv.end(), aac.begin(), aac.end());
  command.argv.insert(command.argv.end(), bitexact_arguments.begin(), bitexact_arguments.end());
  command.given_path = file_url(file_->path_for_child(child_file_fd));
  command.argv.insert(command.argv.end(), {"-f", "mp4", command.given_path});
  encoder_ = std::make_unique<Encoder>(programs, *file_, std::move(command), 0, samples, &sound);
}

SoundtrackEncoder::~SoundtrackEncoder() = default;

SegmentBytes SoundtrackEncoder::finish() {
  try {
    encoder_->finish();
  } catch (const Failure& failure) {
    fail_telling_a_full_disk(failure, fs::path(file_->path()).parent_path().string(), file_->path());
  }
  file_->commit();
  return {file_->path()};
}

void join_segments(const VideoPrograms& programs, const WorkFolder& folder,
                   const std::vector<SegmentBytes>& segments, Output& video,
                   std::int64_t frames, std::int64_t samples, const SegmentBytes* soundtrack,
                   int audio_rate, const std::vector<std::string>& tags) {
  const std::string list = write_list(folder, segments, video.path());
  const bool h264 = video_kind(video.path()) == VideoKind::h264;
  if (h264 && soundtrack == nullptr) throw Failure("cannot join " + video.path() + ": no soundtrack");
  EncoderCommand command;
  command.exact_audio = true;
  command.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  const std::vector<std::string> input = concat_input(list);
  command.argv.insert(command.argv.end(), input.begin(), input.end());
  if (h264) {
    command.argv.insert(command.argv.end(),
                        {"-protocol_whitelist", "file,subfile", "-i", segment_url(*soundtrack),
                         "-map", "0:v", "-map", "1:a", "-c", "copy"});
  } else {
    command.argv.insert(command.argv.end(), {"-map", "0:v", "-map", "0:a", "-c", "copy"});
  }
  command.argv.insert(command.argv.end(), tags.begin(), tags.end());
  command.argv.insert(command.argv.end(), bitexact_arguments.begin(), bitexact_arguments.end());
  const std::string format = container_format(video.path());
  command.argv.insert(command.argv.end(), {"-f", format});
  if (video.is_stream()) {
    if (format != "matroska") command.argv.insert(command.argv.end(), {"-movflags", "frag_keyframe+empty_moov"});
    command.given_path = "pipe:1";
  } else {
    if (h264) {
      const std::vector<std::string> published = published_file_arguments();
      command.argv.insert(command.argv.end(), published.begin(), published.end());
      command.audio_lead_seconds = aac_priming_seconds(audio_rate);
    }
    command.given_path = file_url(video.path_for_child(child_file_fd));
  }
  command.argv.push_back(command.given_path);
  try {
    Encoder join(programs, video, std::move(command), frames, samples, nullptr);
    join.finish();
  } catch (const Failure& failure) {
    const fs::path where = fs::path(video.path()).parent_path();
    fail_telling_a_full_disk(failure, video.is_stream() ? folder.path() : where.empty() ? "." : where.string(),
                             video.path());
  }
}

}  // namespace capture
