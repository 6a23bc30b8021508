// The render farm's modes. The farm's script keeps only the rounds, the logins, the
// retries and the signals; every rule about spans, clips, checks and files is here, so
// that a clip is made, checked and joined by the same code that makes one capture.
//
// A clip file is a header of text lines, naming what made it and what it holds, then the
// bytes of its segments one after another:
//   swarmsong-clip 2
//   version VERSION
//   build BUILD_ID
//   kind h264 | lossless
//   quality standard crf CRF | upload | lossless
//   span FIRST_FRAME FRAMES FIRST_SAMPLE SAMPLES WIDTH HEIGHT
//   picture FPS SUPERSAMPLE
//   clip N of M FIRST_FRAME FRAMES FIRST_SAMPLE SAMPLES
//   reference LINE    (--reference-frame's line, drawn by the clip's own contexts)
//   segment FIRST_FRAME FRAMES BYTES CRC32   (one a segment, in order)
//   end
// An H.264 clip holds its one-second segments, each a video-only MP4; a lossless clip
// one segment, the clip's FFV1 and FLAC Matroska. The join reads the segments where they
// lie in the clip files.
//
// A clip may be written to a stream (its machine's stdout, which a farm stores where the
// clips are gathered): nothing of it is then kept where it was made.
//
// A soundtrack file, which the gathering machine makes while the clips render, is the
// same kind of file: the lines up to span, then
//   sound AUDIO_RATE BYTES CRC32
//   end
// and the soundtrack's audio-only MP4.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include "containers.hpp"
#include "common/drawing.hpp"
#include "content_check.hpp"
#include "encoder.hpp"
#include "common/failure.hpp"
#include "status.hpp"
#include "farm.hpp"
#include "lossless_tags.hpp"
#include "identity.hpp"
#include "common/interrupt.hpp"
#include "common/logged.hpp"
#include "offscreen/offscreen.hpp"
#include "outputs.hpp"
#include "common/process.hpp"
#include "plan.hpp"
#include "readback.hpp"
#include "common/scene_clock.hpp"
#include "segments.hpp"
#include "common/sound.hpp"
#include "common/writes.hpp"
#include "frame/frame.hpp"
#include "synth/synth.hpp"

namespace capture {

using common::Failure;
using common::Frame;
using common::Picture;
using common::Span;
using common::UniqueFd;
using common::cannot_write;
using common::check_drawable;
using common::draw_frames;
using common::file_url;
using common::frame_scene_times;
using common::jobs_that_fit;
using common::sound_at;
using common::stop_if_interrupted;
using common::write_all;
namespace {

namespace fs = std::filesystem;

constexpr const char* clip_magic = "swarmsong-clip 2";
constexpr const char* reference_key = "reference ";
constexpr const char* soundtrack_magic = "swarmsong-soundtrack 1";
constexpr std::size_t copy_block_bytes = 1 << 20;
// A header line a segment, and a little more for the lines before them.
constexpr std::size_t header_bytes_fixed = 4096;
constexpr std::size_t header_bytes_per_segment = 128;

// How much of a file that is not a clip is shown: enough to recognise a message by.
constexpr std::size_t shown_bytes = 40;

// Bytes from a machine, shown on one line: control characters, quotes, backslashes and
// bytes past ASCII as \xHH, so that nothing in them acts on a terminal.
std::string escaped(const std::string& bytes) {
  std::string shown;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\' && c != '\'') {
      shown += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      shown += hex;
    }
  }
  return shown;
}

const Span& clip_of(const std::vector<Span>& clips, int n, const char* option) {
  if (n < 1 || static_cast<std::size_t>(n) > clips.size()) {
    throw Failure(std::string(option) + " " + std::to_string(n) + ": the plan has " +
                      std::to_string(clips.size()) + (clips.size() == 1 ? " clip" : " clips"),
                  bad_usage);
  }
  return clips[static_cast<std::size_t>(n - 1)];
}

// Clips of different encodings hold different streams, which must never be joined.
std::string quality_line(const Encoding& e, bool h264) {
  if (!h264) return "quality lossless";
  if (e.quality == Quality::upload) return std::string("quality ") + quality_name(e.quality);
  return std::string("quality ") + quality_name(e.quality) + " crf " + std::to_string(e.crf);
}

std::string numbers(std::initializer_list<std::int64_t> values) {
  std::string text;
  for (const std::int64_t v : values) {
    text += ' ';
    text += std::to_string(v);
  }
  return text;
}

// The span line of a clip or soundtrack file: the frames and samples it is part of, and
// their size.
std::string span_line(const Span& span, const Picture& picture) {
  return "span" + numbers({span.first_frame, span.frames, span.first_sample, span.samples, picture.width,
                           picture.height});
}

bool is_h264(const FarmJob& job) { return job.video.kind == VideoKind::h264; }

// The header lines before the segments, as this build writes them for clip n.
std::vector<std::string> expected_head(const FarmJob& job, int n, const Span& clip) {
  const bool h264 = is_h264(job);
  return {clip_magic,
          "version " SWARMSONG_VERSION,
          "build " + build_id(),
          std::string("kind ") + (h264 ? "h264" : "lossless"),
          quality_line(job.encoding, h264),
          span_line(job.span, job.picture),
          "picture" + numbers({job.picture.fps, job.picture.supersample}),
          "clip " + std::to_string(n) + " of " + std::to_string(job.clips.size()) +
              numbers({clip.first_frame, clip.frames, clip.first_sample, clip.samples})};
}

// How many frames each of segments holds, as check_segments takes them.
std::vector<std::int64_t> frame_counts(const std::vector<Span>& segments) {
  std::vector<std::int64_t> frames;
  for (const Span& s : segments) frames.push_back(s.frames);
  return frames;
}

// The frames of each segment a clip holds: the grid's, or the whole clip in one.
std::vector<Span> clip_segments(const FarmJob& job, const Span& clip) {
  return is_h264(job) ? segments_of(segment_grid(job.span, job.picture.fps), clip) : std::vector<Span>{clip};
}

std::uint32_t checksum(int fd, std::int64_t offset, std::int64_t size, const std::string& shown) {
  std::vector<std::uint8_t> block(copy_block_bytes);
  uLong crc = crc32(0, nullptr, 0);
  for (std::int64_t done = 0; done < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - done, block.size()));
    const ssize_t n = pread(fd, block.data(), want, offset + done);
    if (n <= 0) throw Failure("cannot read " + shown + ": " + (n < 0 ? std::strerror(errno) : "it ends early"));
    crc = crc32(crc, block.data(), static_cast<uInt>(n));
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

// The text lines a clip or soundtrack file starts with, before its "end" line, and the
// bytes they take with it; none and size 0 when no end line comes within the first
// most_bytes. Throws Failure when the file (shown) cannot be read.
struct Header {
  std::vector<std::string> lines;
  std::int64_t size = 0;
  std::string start;  // the bytes read, up to most_bytes
};
Header read_header(int fd, const struct stat& st, std::size_t most_bytes, const std::string& shown) {
  std::string head(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), most_bytes), '\0');
  if (pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
    throw Failure("cannot read " + shown + ": " + std::strerror(errno));
  }
  Header header;
  header.start = head;
  const std::size_t end_at = head.find("\nend\n");
  if (end_at == std::string::npos) return header;
  std::istringstream in(head.substr(0, end_at));
  for (std::string line; std::getline(in, line);) header.lines.push_back(line);
  header.size = static_cast<std::int64_t>(end_at + 5);
  return header;
}

// A segment line, "segment FIRST_FRAME FRAMES BYTES CRC32": plain decimals (no sign) and
// eight hex digits, each field once. Refused with the number read when it is out of range.
struct SegmentLine {
  std::int64_t first = 0;
  std::int64_t frames = 0;
  std::int64_t bytes = 0;
  std::uint32_t sum = 0;
};
SegmentLine read_segment_line(const std::string& line, const std::string& damaged) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  if (fields.size() != 5 || fields[0] != "segment" || line != fields[0] + " " + fields[1] + " " +
                                                          fields[2] + " " + fields[3] + " " + fields[4]) {
    throw Failure(damaged);
  }
  const auto decimal = [&](const std::string& text, const char* what) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    if (text.find_first_not_of("0123456789") != std::string::npos) throw Failure(damaged);
    const auto [at, error] = std::from_chars(text.data(), end, value, 10);
    if (error != std::errc() || at != end) {
      throw Failure(damaged + " (" + what + " " + text + " is out of range)");
    }
    return value;
  };
  SegmentLine read;
  read.first = decimal(fields[1], "first frame");
  read.frames = decimal(fields[2], "frame count");
  read.bytes = decimal(fields[3], "byte count");
  if (read.bytes == 0 || fields[4].size() != 8 ||
      fields[4].find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw Failure(damaged);
  }
  read.sum = static_cast<std::uint32_t>(std::strtoul(fields[4].c_str(), nullptr, 16));
  return read;
}

// The header lines a clip must start with checked, in order: another build's is refused
// with status other_version.
void check_head_lines(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                      const std::string& refused) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string theirs = i < lines.size() ? lines[i] : "";
    if (theirs == expected[i]) continue;
    const std::string key = expected[i].substr(0, expected[i].find(' '));
    if (key == "build" || key == "version") {
      throw Failure(refused + "it was made by another build (" + escaped(theirs) + ", this is " + expected[i] + ")",
                    other_version);
    }
    throw Failure(refused + "its " + key + " is '" + escaped(theirs) + "', not '" + expected[i] + "'");
  }
}

// Where the segments that segment lines name lie in the clip file at path, of file_size
// bytes, one after another from the end of its header; each checked to hold the frames
// expected of it, and the whole to fill the file. Their checksums are put in sums.
std::vector<SegmentBytes> segments_named(const std::vector<std::string>& segment_lines,
                                         const std::vector<Span>& segments, const std::string& path,
                                         std::int64_t header_size, std::int64_t file_size,
                                         const std::string& refused, std::vector<std::uint32_t>& sums) {
  std::vector<SegmentBytes> found;
  std::int64_t offset = header_size;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const SegmentLine line = read_segment_line(
        segment_lines[k], refused + "its segment line " + std::to_string(k + 1) + " is damaged");
    if (line.first != segments[k].first_frame || line.frames != segments[k].frames) {
      throw Failure(refused + "its segment " + std::to_string(k + 1) + " holds frames " +
                    std::to_string(line.first) + " to " + std::to_string(line.first + line.frames - 1) +
                    ", not the grid's " + std::to_string(segments[k].first_frame) + " to " +
                    std::to_string(segments[k].first_frame + segments[k].frames - 1));
    }
    // Past the file's size, the sum below could overflow; the number read is told.
    if (line.bytes > file_size - offset) {
      throw Failure(refused + "it is short: its segment " + std::to_string(k + 1) + " is " +
                    std::to_string(line.bytes) + " bytes, and " + std::to_string(file_size - offset) +
                    " are left in its " + std::to_string(file_size) + " bytes");
    }
    found.push_back({path, offset, line.bytes});
    sums.push_back(line.sum);
    offset += line.bytes;
  }
  if (file_size != offset) {
    throw Failure(refused + (file_size < offset ? "it is short: " : "it is too long: ") +
                  std::to_string(file_size) + " bytes, not the " + std::to_string(offset) +
                  " its header names");
  }
  return found;
}

// A lossless clip's one segment, mkv in the clip file at path, read by ffprobe: one FFV1
// video of the picture's size with the clip's frames, and one FLAC sound of its samples.
void probe_lossless_clip(const VideoPrograms& programs, const SegmentBytes& mkv, const std::string& path,
                         const Span& clip, const Picture& picture, const std::string& shown,
                         const std::string& refused) {
  const std::string url = "subfile,,start," + std::to_string(mkv.offset) + ",end," +
                          std::to_string(mkv.offset + mkv.size) + ",,:" + file_url(fs::absolute(path).string());
  const Probed probed = probe_packets(programs.ffprobe, {"-protocol_whitelist", "file,subfile", url},
                                      {}, url, shown, refused);
  const auto& streams = probed.streams;
  if (streams.size() != 2 || streams[0].type != "video" || streams[0].codec != "ffv1" ||
      streams[1].type != "audio" || streams[1].codec != "flac") {
    throw Failure(refused + "it does not hold one FFV1 video and one FLAC sound stream");
  }
  if (streams[0].width != picture.width || streams[0].height != picture.height) {
    throw Failure(refused + "it holds pictures of " + std::to_string(streams[0].width) + " x " +
                  std::to_string(streams[0].height));
  }
  if (streams[0].packets != clip.frames) {
    throw Failure(refused + "it holds " + std::to_string(streams[0].packets) + " frames, not " +
                  std::to_string(clip.frames));
  }
  const double seconds = static_cast<double>(clip.samples) / synth::sample_rate;
  if (std::fabs(streams[1].end_seconds - seconds) > exact_audio_seconds) {
    char told[96];
    std::snprintf(told, sizeof told, "its sound lasts %.3f s, not %.3f s", streams[1].end_seconds, seconds);
    throw Failure(refused + told);
  }
}

// What a checked clip holds: where its segments lie, and the reference line it carries.
struct CheckedClip {
  std::vector<SegmentBytes> segments;
  std::string reference;
};

// Checks that the file at path is clip n of the plan as this build makes it, and says
// where its segments lie. Without probe, what the segments hold is left to the caller (a
// join checks all the segments together). A clip of another build is refused with status
// other_version, one whose reference line is not expected_reference (when given) with
// other_picture: its machine must not be sent more clips.
CheckedClip check_clip(const VideoPrograms& programs, const FarmJob& job, int n,
                       const std::string& path, const std::string& shown, bool probe,
                       const std::string& expected_reference) {
  const Span& clip = clip_of(job.clips, n, "--check-clip");
  const bool h264 = is_h264(job);
  const std::vector<Span> segments = clip_segments(job, clip);
  const std::string refused = shown + ": not clip " + std::to_string(n) + " of this plan: ";

  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) throw Failure("cannot read " + shown + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw Failure(refused + "it is not a file");
  const Header header =
      read_header(fd.get(), st, header_bytes_fixed + header_bytes_per_segment * segments.size(), shown);
  if (header.lines.empty() || header.lines.front() != clip_magic) {
    // A login whose shell start-up file prints text puts it before the clip.
    const std::size_t magic_at = header.start.find(std::string(clip_magic) + "\n");
    const std::string first = header.start.empty() ? "; it is empty"
                              : "; it starts '" + escaped(header.start.substr(0, shown_bytes)) +
                                    (header.start.size() > shown_bytes ? "...'" : "'");
    if (magic_at != std::string::npos && magic_at > 0) {
      throw Failure(refused + "the login printed text before the clip: a shell start-up file?" + first);
    }
    throw Failure(refused + "it is not a clip file of " + program_name + first);
  }
  const std::int64_t header_size = header.size;
  const std::vector<std::string>& lines = header.lines;

  const std::vector<std::string> expected = expected_head(job, n, clip);
  check_head_lines(lines, expected, refused);
  // The reference line, then the segments.
  const std::size_t first_segment = expected.size() + 1;
  const std::string reference = lines.size() > expected.size() ? lines[expected.size()] : "";
  if (reference.rfind(reference_key, 0) != 0 || reference.size() == std::strlen(reference_key)) {
    throw Failure(refused + "it has no reference line");
  }
  if (!expected_reference.empty() && reference != reference_key + expected_reference) {
    throw Failure(refused + "it was drawn otherwise than here: its reference is '" +
                      escaped(reference.substr(std::strlen(reference_key))) + "', here '" + expected_reference + "'",
                  other_picture);
  }
  if (lines.size() != first_segment + segments.size()) {
    throw Failure(refused + "it holds " + std::to_string(lines.size() - std::min(lines.size(), first_segment)) +
                  " segments, not " + std::to_string(segments.size()));
  }
  std::vector<std::uint32_t> sums;
  const std::vector<SegmentBytes> found = segments_named(
      std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first_segment), lines.end()), segments,
      path, header_size, st.st_size, refused, sums);
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (checksum(fd.get(), found[k].offset, found[k].size, shown) != sums[k]) {
      throw Failure(refused + "segment " + std::to_string(k + 1) + " is damaged (its checksum differs)");
    }
  }
  const CheckedClip checked{found, reference};
  if (!probe) return checked;
  if (h264) {
    check_segments(found, frame_counts(segments), job.picture.width, job.picture.height, refused);
    return checked;
  }
  probe_lossless_clip(programs, found[0], path, clip, job.picture, shown, refused);
  return checked;
}

// Copies a file's bytes to fd, and returns their checksum.
std::uint32_t append_file(int fd, const std::string& path, const std::string& shown, std::int64_t& size) {
  const UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw Failure("cannot read a segment for " + shown + ": " + std::strerror(errno));
  std::vector<std::uint8_t> block(copy_block_bytes);
  uLong crc = crc32(0, nullptr, 0);
  size = 0;
  for (;;) {
    const ssize_t n = read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure("cannot read a segment for " + shown + ": " + std::strerror(errno));
    if (n == 0) break;
    crc = crc32(crc, block.data(), static_cast<uInt>(n));
    write_all(fd, block.data(), static_cast<std::size_t>(n), shown);
    size += n;
  }
  return static_cast<std::uint32_t>(crc);
}

// The machine's version checked against the digest a farm asks for, before anything is
// drawn: a machine whose version text differs ends the clip with status other_version.
void check_version(const std::string& expected, const offscreen::Display& egl) {
  const std::string text = version_text(&egl);
  const std::string digest = version_digest(text.substr(0, text.rfind("digest ")));
  if (digest == expected) return;
  // Its lines but the digest, on one line, for the farm to show.
  std::string lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line) && line.rfind("digest ", 0) != 0;) {
    lines += (lines.empty() ? "" : "; ") + line;
  }
  throw Failure("this machine's version (digest " + digest + ") is not the one asked for (" + expected +
                    "): " + lines,
                other_version);
}

// The segment files, of the segments' frames, copied one after another into a new file
// body for clip_file; the segment line of each, in order.
std::string copy_segments(const std::vector<std::string>& files, const std::vector<Span>& segments,
                          const std::string& body, const std::string& clip_file) {
  std::string segment_lines;
  const UniqueFd fd(open(body.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) throw Failure(cannot_write(clip_file, errno));
  for (std::size_t k = 0; k < files.size(); ++k) {
    std::int64_t size = 0;
    const std::uint32_t sum = append_file(fd.get(), files[k], clip_file, size);
    char line[96];
    std::snprintf(line, sizeof line, "segment %" PRId64 " %" PRId64 " %" PRId64 " %08" PRIx32 "\n",
                  segments[k].first_frame, segments[k].frames, size, sum);
    segment_lines += line;
  }
  return segment_lines;
}

}  // namespace

// Clip n of the plan drawn and encoded into the clip file, or onto a stream. The
// reference frame is drawn first, by the clip's own contexts, for its header.
void make_clip(const FarmJob& job) {
  const Span& clip = clip_of(job.clips, job.clip_number, "--clip");
  const bool h264 = is_h264(job);
  const VideoPrograms programs = find_video_programs();
  const Picture& picture = job.picture;
  const int width = picture.width;
  const int height = picture.height;
  const int jobs = jobs_that_fit(job.contexts, picture);
  offscreen::share_cores(jobs);
  const offscreen::Display egl;
  if (!job.expected_version.empty()) check_version(job.expected_version, egl);
  check_drawable(egl, width, height, picture.supersample);
  Output out(job.clip_file);
  const WorkFolder work(out.is_stream() ? "" : job.clip_file);
  const std::vector<Span> segments = clip_segments(job, clip);
  std::vector<float> times = frame_scene_times(reference_frame(picture.fps), 1, picture.fps);
  const std::vector<float> clip_times = frame_scene_times(clip.first_frame, clip.frames, picture.fps);
  times.insert(times.end(), clip_times.begin(), clip_times.end());
  std::string reference;
  // The frames drawn go to encode, the reference frame before them to its line; their
  // numbers are not used.
  const auto draw = [&](const std::function<void(const std::vector<std::uint8_t>&)>& encode) {
    draw_frames(egl, 0, times, picture, jobs, false, [&](const Frame& f) {
      if (!reference.empty()) return encode(f.rgba);
      reference = reference_line(f.rgba, picture.fps, width, height, picture.supersample);
      reference.pop_back();
    });
  };
  std::vector<std::string> files;
  if (h264) {
    SegmentEncoder encoder(programs, work, segments, picture, job.encoding, job.clip_file);
    draw([&](const std::vector<std::uint8_t>& rgba) { encoder.encode_frame(rgba); });
    const std::vector<SegmentBytes> made = encoder.finish();
    // Read back as a join will read them; the clip file's checksums then vouch for
    // every byte copied from them.
    check_segments(made, frame_counts(segments), width, height,
                   "the segments made for " + job.clip_file + " do not read back: ");
    for (const SegmentBytes& s : made) files.push_back(s.path);
  } else {
    // The clip captured to lossless Matroska on its own, its sound with it, as a
    // capture of the clip's span into the video makes it.
    const std::string mkv_path = work.path() + "/clip.mkv";
    const std::unique_ptr<synth::Synth> sound = sound_at(clip.first_sample);
    Output mkv(mkv_path);
    Encoder encoder(programs, mkv, job.video.codecs, clip, picture, job.encoding, *sound);
    draw([&](const std::vector<std::uint8_t>& rgba) { encoder.encode_frame(rgba); });
    encoder.finish();
    mkv.commit();
    files.push_back(mkv_path);
  }

  // The segments after a header that names them; their lines are known once they are
  // copied, so the header is written last, into the room kept for it.
  std::string head;
  for (const std::string& line : expected_head(job, job.clip_number, clip)) head += line + "\n";
  head += reference_key + reference + "\n";
  const std::string body = work.path() + "/body";
  head += copy_segments(files, segments, body, job.clip_file) + "end\n";
  write_all(out.fd(), head.data(), head.size(), job.clip_file);
  std::int64_t ignored = 0;
  append_file(out.fd(), body, job.clip_file, ignored);
  if (!out.is_stream()) {
    // Read back, header, sizes and checksums, before it takes its name; unnamed until
    // then, the file is opened through this process's descriptor. A stream is checked
    // where it is stored.
    check_clip(programs, job, job.clip_number, "/proc/self/fd/" + std::to_string(out.fd()), job.clip_file,
               false, reference);
  }
  stop_if_interrupted();
  commit_together({&out});
}

namespace {

// The header lines of the span's soundtrack file as this build writes them, up to its
// sound line.
std::vector<std::string> soundtrack_head(const FarmJob& job) {
  return {soundtrack_magic, "version " SWARMSONG_VERSION, "build " + build_id(),
          span_line(job.span, job.picture)};
}

// Where the soundtrack lies in the file at path, when it is this span's as this build
// makes it at the job's audio rate; else throws Failure saying why not.
SegmentBytes find_soundtrack(const FarmJob& job, const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) throw Failure(std::strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw Failure("it is not a file");
  const Header header = read_header(fd.get(), st, header_bytes_fixed, path);
  if (header.size == 0) throw Failure("it is not a soundtrack file");
  const std::vector<std::string>& lines = header.lines;
  const std::vector<std::string> expected = soundtrack_head(job);
  if (lines.size() != expected.size() + 1 || !std::equal(expected.begin(), expected.end(), lines.begin())) {
    throw Failure("it is another span's, or another build's");
  }
  int rate = 0;
  long long bytes = -1;
  unsigned sum = 0;
  char extra = 0;
  if (std::sscanf(lines.back().c_str(), "sound %d %lld %8x%c", &rate, &bytes, &sum, &extra) != 3 ||
      rate != job.encoding.audio_rate) {
    throw Failure("its sound line is not this audio rate's");
  }
  const std::int64_t offset = header.size;
  if (bytes <= 0 || st.st_size != offset + bytes) throw Failure("its size is not the one it names");
  if (checksum(fd.get(), offset, bytes, path) != sum) throw Failure("it is damaged (its checksum differs)");
  return SegmentBytes{path, offset, bytes};
}

}  // namespace

// The span's soundtrack encoded into the soundtrack file, for a join to copy in. A
// lossless video's clips bring their own sound: nothing is made for one.
void make_soundtrack(const FarmJob& job) {
  if (!is_h264(job)) return;
  const VideoPrograms programs = find_video_programs();
  Output out(job.soundtrack_file);
  const WorkFolder work(out.is_stream() ? "" : job.soundtrack_file);
  const std::unique_ptr<synth::Synth> sound = sound_at(job.span.first_sample);
  SoundtrackEncoder encoder(programs, work, *sound, job.span.samples, job.encoding.audio_rate);
  const SegmentBytes made = encoder.finish();
  std::string head;
  {
    const UniqueFd in(open(made.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in || fstat(in.get(), &st) != 0) throw Failure("cannot read the soundtrack made: " + std::string(std::strerror(errno)));
    const std::uint32_t sum = checksum(in.get(), 0, st.st_size, made.path);
    for (const std::string& line : soundtrack_head(job)) head += line + "\n";
    char line[96];
    std::snprintf(line, sizeof line, "sound %d %" PRId64 " %08" PRIx32 "\nend\n", job.encoding.audio_rate,
                  static_cast<std::int64_t>(st.st_size), sum);
    head += line;
  }
  write_all(out.fd(), head.data(), head.size(), job.soundtrack_file);
  std::int64_t ignored = 0;
  append_file(out.fd(), made.path, job.soundtrack_file, ignored);
  if (!out.is_stream()) {
    try {
      find_soundtrack(job, "/proc/self/fd/" + std::to_string(out.fd()));
    } catch (const Failure& why) {
      throw Failure("the soundtrack written to " + job.soundtrack_file + " does not read back: " + why.what());
    }
  }
  stop_if_interrupted();
  commit_together({&out});
}

// The clips DIR/1.clip ... checked and joined into the video.
void join_clips(const FarmJob& job) {
  const std::vector<Span>& clips = job.clips;
  const bool h264 = is_h264(job);
  const VideoPrograms programs = find_video_programs();
  Output out(job.video.path);
  const WorkFolder work(out.is_stream() ? "" : job.video.path);
  std::vector<SegmentBytes> all;
  std::vector<std::int64_t> frames;
  std::string reference = job.expected_reference;
  for (std::size_t n = 1; n <= clips.size(); ++n) {
    const std::string path = (fs::path(job.join_dir) / (std::to_string(n) + ".clip")).string();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      throw Failure("cannot join: clip " + std::to_string(n) + " of " + std::to_string(clips.size()) +
                    ", " + path + ", is missing");
    }
    // The H.264 segments of all the clips are read back together, below.
    // Every clip drawn as the first was, when no reference is given.
    const CheckedClip found = check_clip(programs, job, static_cast<int>(n), path, path, !h264, reference);
    if (reference.empty()) reference = found.reference.substr(std::strlen(reference_key));
    all.insert(all.end(), found.segments.begin(), found.segments.end());
    for (const Span& s : clip_segments(job, clips[n - 1])) frames.push_back(s.frames);
  }
  if (h264) {
    check_segments(all, frames, job.picture.width, job.picture.height,
                   "cannot join the clips in " + job.join_dir + ": ");
  }
  // The soundtrack made while the clips rendered, or encoded now when there is none.
  std::optional<SegmentBytes> soundtrack;
  if (h264 && !job.soundtrack_file.empty()) {
    // One that will not do is no failure of the join's: it encodes the sound itself.
    try {
      soundtrack = find_soundtrack(job, job.soundtrack_file);
    } catch (const Failure& why) {
      warn(job.soundtrack_file + " is not this span's soundtrack (" + why.what() + "): encoding it now");
    }
  }
  if (h264 && !soundtrack) {
    const std::unique_ptr<synth::Synth> sound = sound_at(job.span.first_sample);
    SoundtrackEncoder encoder(programs, work, *sound, job.span.samples, job.encoding.audio_rate);
    soundtrack = encoder.finish();
  }
  join_segments(programs, work, all, job.video, out, job.span, soundtrack ? &*soundtrack : nullptr,
                job.encoding.audio_rate,
                h264 ? std::vector<std::string>{}
                     : held_tag_arguments(job.span, job.picture.fps, job.picture.width, job.picture.height));
  stop_if_interrupted();
  commit_together({&out});
}

namespace {

// The video checked to be one a run could make or replace, before anything is rendered.
// A FIFO or a socket is left alone: opening it would wait for, or speak to, its reader.
void check_video_up_front(const std::string& path) {
  refuse_uncheckable_container(path);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
  const Output probe(path);  // dropped: a pending file leaves nothing
}

}  // namespace

void print_version() { std::cout << version_text(); }

void print_reference_frame(const Picture& picture) {
  std::cout << reference_frame_line(picture.fps, picture.width, picture.height, picture.supersample);
}

void print_plan(const Span& span, const Cut& cut, const Picture& picture, const VideoTarget& video) {
  const std::string plan = clip_plan(span, cut, picture);
  if (!video.path.empty()) check_video_up_front(video.path);
  std::cout << plan;
}

// Nothing is written: a clip is checked where nothing may be written beside it.
// Then one of its frames, picked only now, is compared with that frame drawn here.
void check_returned_clip(const VideoPrograms& programs, const FarmJob& job) {
  const CheckedClip checked =
      check_clip(programs, job, job.clip_number, job.clip_file, job.clip_file, true, job.expected_reference);
  const Span& clip = clip_of(job.clips, job.clip_number, "--check-clip");
  const std::vector<Span> segments = clip_segments(job, clip);
  const auto k = static_cast<std::size_t>(random_below(static_cast<std::int64_t>(segments.size())));
  // An H.264 segment's first frame decodes alone; a lossless clip's every frame does.
  const std::int64_t in_segment = is_h264(job) ? 0 : random_below(segments[k].frames);
  check_frame_content(programs.ffmpeg,
                      {checked.segments[k], !is_h264(job), in_segment, segments[k].first_frame + in_segment},
                      job.picture, job.clip_file + ": not clip " + std::to_string(job.clip_number) + " of this plan: ");
}

}  // namespace capture
