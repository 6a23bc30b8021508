// An MP4's index read as the format lays it out, with no program started for it: every
// size and count checked against the bytes that hold it, so a damaged or hostile file
// is refused, never read past.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/failure.hpp"
#include "mp4_index.hpp"
#include "common/process.hpp"

namespace capture {

using common::Failure;
using common::UniqueFd;
namespace {

std::uint64_t big_endian(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// A box as [first, last) of the bytes.
using Box = std::pair<std::size_t, std::size_t>;

// The box of the given type among the boxes in [begin, end) of bytes; none when there is
// none, or the boxes before it are damaged.
std::optional<Box> find_box(const std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end,
                            const char* type) {
  for (std::size_t at = begin; at + 8 <= end;) {
    std::uint64_t size = big_endian(&bytes[at], 4);
    std::size_t header = 8;
    if (size == 1 && at + 16 <= end) {
      size = big_endian(&bytes[at + 8], 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) return std::nullopt;
    if (std::memcmp(&bytes[at + 4], type, 4) == 0) return Box{at, at + size};
    at += size;
  }
  return std::nullopt;
}

// The boxes of one type directly inside [begin, end), each as [first, last).
std::vector<Box> boxes_of(const std::vector<std::uint8_t>& bytes, std::size_t begin,
                          std::size_t end, const char* type) {
  std::vector<Box> found;
  for (std::size_t at = begin; at + 8 <= end;) {
    const std::optional<Box> box = find_box(bytes, at, end, type);
    if (!box) break;
    found.push_back(*box);
    at = box->second;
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

Mp4VideoIndex read_index(const std::vector<std::uint8_t>& moov, std::int64_t segment_bytes) {
  Mp4VideoIndex index;
  const auto inside = [&](std::size_t first, std::size_t last, const char* type, std::size_t skip,
                          Table& table) {
    const std::optional<Box> box = find_box(moov, first + skip, last, type);
    if (!box) return false;
    table = Table{&moov, box->first, box->second};
    return true;
  };
  const auto traks = boxes_of(moov, 8, moov.size(), "trak");
  if (traks.size() != 1) {
    throw Failure("it does not hold one stream");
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
    throw Failure("it does not hold an H.264 video stream");
  }
  index.headers.assign(moov.begin() + static_cast<std::ptrdiff_t>(avcc.first),
                       moov.begin() + static_cast<std::ptrdiff_t>(avcc.last));
  index.width = static_cast<int>(avc1.field(32, 2));
  index.height = static_cast<int>(avc1.field(34, 2));

  const bool wide_offsets = !inside(stbl.first, stbl.last, "stco", 8, stco);
  if ((wide_offsets && !inside(stbl.first, stbl.last, "co64", 8, stco)) ||
      !inside(stbl.first, stbl.last, "stsz", 8, stsz) || !inside(stbl.first, stbl.last, "stsc", 8, stsc)) {
    throw Failure("its index has no frame table");
  }
  // Frames: their sizes (stsz), how many each chunk holds (stsc), where chunks start.
  const std::uint64_t same_size = stsz.field(12, 4);
  const std::uint64_t frames = stsz.field(16, 4);
  const std::uint64_t chunks = stco.field(12, 4);
  const std::uint64_t runs = stsc.field(12, 4);
  const int offset_width = wide_offsets ? 8 : 4;
  if ((same_size == 0 && !stsz.holds(20, frames, 4)) || !stco.holds(16, chunks, static_cast<std::size_t>(offset_width)) ||
      !stsc.holds(16, runs, 12) || runs == 0 || stsc.field(16, 4) != 1) {
    throw Failure("its frame table is damaged");
  }
  std::uint64_t frame = 0;
  for (std::uint64_t run = 0; run < runs && frame < frames; ++run) {
    const std::uint64_t first_chunk = stsc.field(16 + run * 12, 4);
    const std::uint64_t next_chunk = run + 1 < runs ? stsc.field(16 + (run + 1) * 12, 4) : chunks + 1;
    const std::uint64_t per_chunk = stsc.field(16 + run * 12 + 4, 4);
    if (first_chunk < 1 || next_chunk <= first_chunk || next_chunk > chunks + 1 || per_chunk == 0) {
      throw Failure("its frame table is damaged");
    }
    for (std::uint64_t chunk = first_chunk; chunk < next_chunk && frame < frames; ++chunk) {
      std::uint64_t at = stco.field(16 + (chunk - 1) * static_cast<std::uint64_t>(offset_width), offset_width);
      for (std::uint64_t k = 0; k < per_chunk && frame < frames; ++k, ++frame) {
        const std::uint64_t size = same_size != 0 ? same_size : stsz.field(20 + frame * 4, 4);
        if (size == 0 || at > static_cast<std::uint64_t>(segment_bytes) ||
            size > static_cast<std::uint64_t>(segment_bytes) - at) {
          throw Failure("frame " + std::to_string(frame + 1) + " lies outside it");
        }
        at += size;
      }
    }
  }
  if (frame != frames) {
    throw Failure("its frame table is damaged");
  }
  index.frames = static_cast<std::int64_t>(frames);
  // No table of key frames: every frame is one.
  index.starts_with_key_frame =
      !inside(stbl.first, stbl.last, "stss", 8, stss) || (stss.field(12, 4) > 0 && stss.field(16, 4) == 1);
  return index;
}

}  // namespace

// The top-level boxes, a header at a time, to the one that describes the streams.
Mp4VideoIndex mp4_video_index(const SegmentBytes& s) {
  const Failure not_mp4("it is not an MP4");
  const UniqueFd fd(open(s.path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) {
    throw Failure("it cannot be read: " + std::string(std::strerror(errno)));
  }
  const std::int64_t start = s.offset;
  const std::int64_t end = s.size < 0 ? st.st_size : std::min<std::int64_t>(s.offset + s.size, st.st_size);
  for (std::int64_t at = start; at + 8 <= end;) {
    std::array<std::uint8_t, 16> head{};
    if (pread(fd.get(), head.data(), head.size(), at) < 8) throw not_mp4;
    std::uint64_t size = big_endian(head.data(), 4);
    if (size == 1) size = big_endian(head.data() + 8, 8);
    if (size == 0) size = static_cast<std::uint64_t>(end - at);
    if (size < 8 || size > static_cast<std::uint64_t>(end - at)) throw not_mp4;
    if (std::memcmp(head.data() + 4, "moov", 4) == 0) {
      constexpr std::uint64_t largest_moov = 64 << 20;
      if (size > largest_moov) throw not_mp4;
      std::vector<std::uint8_t> moov(size);
      if (pread(fd.get(), moov.data(), moov.size(), at) != static_cast<ssize_t>(size)) throw not_mp4;
      return read_index(moov, end - start);
    }
    at += static_cast<std::int64_t>(size);
  }
  throw not_mp4;
}


}  // namespace capture
