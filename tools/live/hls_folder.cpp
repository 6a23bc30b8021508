// Taking the HLS folder and tidying what an earlier stream left in it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "ffmpeg_command.hpp"
#include "hls_folder.hpp"
#include "status.hpp"

namespace live {
namespace {

// A playlist larger than this is not one ffmpeg wrote for a few segments.
constexpr off_t largest_playlist = 64 * 1024;
// What ffmpeg appends to a file's name while it writes it.
constexpr const char* temporary_suffix = ".tmp";
// An MPEG-TS segment is made of packets of this size, each starting with the sync byte.
constexpr off_t ts_packet_bytes = 188;
constexpr unsigned char ts_sync_byte = 0x47;

// The names in the folder, but . and ..; throws Failure (folder_lost) when it cannot be read.
std::vector<std::string> names_in(int folder, const std::string& path) {
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    throw failure("cannot read the HLS folder " + path + ": " + std::strerror(error), folder_lost);
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Whether name is a segment's ("live" digits ".ts"), or one ffmpeg is still writing.
bool segment_name(const std::string& name, bool temporary) {
  const std::string tail = std::string(".ts") + (temporary ? temporary_suffix : "");
  if (name.size() <= 4 + tail.size() || name.compare(0, 4, "live") != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  return std::all_of(name.begin() + 4, name.end() - static_cast<std::ptrdiff_t>(tail.size()),
                     [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// A small regular file's bytes (a playlist), or nothing when it is not one.
std::optional<std::string> small_file(int folder, const char* name) {
  const common::UniqueFd fd(openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > largest_playlist) return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t n = pread(fd.get(), text.data(), text.size(), 0);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

bool uri(const std::string& line) { return !line.empty() && line.front() != '#'; }

// The names a playlist lists; none when there is no playlist (or it is not a file).
void add_listed(int folder, const char* playlist, std::set<std::string>& names) {
  if (const auto text = small_file(folder, playlist)) {
    for (const std::string& line : lines_of(*text)) {
      if (uri(line)) names.insert(line);
    }
  }
}

// Whether the segment is whole: a regular file of whole MPEG-TS packets, the first and
// the last beginning as a packet does. One cut short by a full disk ends mid-packet.
bool whole_segment(int folder, const std::string& name) {
  const common::UniqueFd fd(openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      st.st_size % ts_packet_bytes != 0) {
    return false;
  }
  unsigned char first = 0;
  unsigned char last = 0;
  return pread(fd.get(), &first, 1, 0) == 1 && pread(fd.get(), &last, 1, st.st_size - ts_packet_bytes) == 1 &&
         first == ts_sync_byte && last == ts_sync_byte;
}

// Replaces name in the folder whole with bytes (written under a hidden name, then
// renamed), readable by a web server; false when it cannot.
bool replace_file(int folder, const char* name, const std::string& bytes) {
  const std::string hidden = std::string(".") + name + ".swarmsong-live-" + std::to_string(getpid());
  common::UniqueFd fd(openat(folder, hidden.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == bytes.size() && fchmod(fd.get(), 0644) == 0 && close(fd.release()) == 0 &&
                       renameat(folder, hidden.c_str(), folder, name) == 0;
  if (!written) unlinkat(folder, hidden.c_str(), 0);
  return written;
}

bool regular_file(int folder, const std::string& name) {
  struct stat st {};
  return fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Takes out of ffmpeg's playlist the segments that are not whole, with the lines that
// describe them, and removes them.
void drop_broken_segments(int folder) {
  const auto text = small_file(folder, ffmpeg_playlist_name);
  if (!text) return;
  std::string kept;
  std::string pending;  // the tags of the segment to come
  bool dropped = false;
  for (const std::string& line : lines_of(*text)) {
    if (!uri(line)) {
      pending += line + "\n";
    } else if (whole_segment(folder, line)) {
      kept += pending + line + "\n";
      pending.clear();
    } else {
      dropped = true;
      pending.clear();
      if (segment_name(line, false) && regular_file(folder, line)) unlinkat(folder, line.c_str(), 0);
    }
  }
  if (dropped) replace_file(folder, ffmpeg_playlist_name, kept + pending);
}

}  // namespace

common::UniqueFd take_hls_folder(int folder, const std::string& path, bool claim) {
  if (!claim && faccessat(folder, lock_name, F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    const std::vector<std::string> names = names_in(folder, path);
    if (!names.empty()) {
      throw failure("the folder " + path + " holds files that are not a stream's (" + names.front() +
                        (names.size() > 1 ? " and " + std::to_string(names.size() - 1) + " more" : "") +
                        "): give an empty or new folder, or --claim-folder to stream into it "
                        "(its index.html, live.m3u8, live*.ts and hls.js files would be replaced)",
                    bad_usage);
    }
  }
  // Read-only is enough to lock; a FIFO or device in its place is neither waited on nor taken.
  common::UniqueFd lock(openat(folder, lock_name, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644));
  struct stat st {};
  if (!lock || fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = lock ? EINVAL : errno;
    throw failure("cannot lock the HLS folder " + path + ": " +
                      (error == EINVAL ? std::string(lock_name) + " is not a file" : std::strerror(error)),
                  folder_lost);
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw failure("another swarmsong-live streams into " + path + " (it holds " + lock_name + ")", folder_lost);
    }
    throw failure("cannot lock the HLS folder " + path + ": " + std::strerror(errno), folder_lost);
  }
  return lock;
}

std::string publish_playlist(int folder) {
  const auto text = small_file(folder, ffmpeg_playlist_name);
  if (!text || small_file(folder, playlist_name) == text) return "";
  for (const std::string& line : lines_of(*text)) {
    if (uri(line) && !whole_segment(folder, line)) return line;
  }
  replace_file(folder, playlist_name, *text);
  return "";
}

void remove_leftovers(int folder) {
  drop_broken_segments(folder);
  std::set<std::string> kept;
  add_listed(folder, ffmpeg_playlist_name, kept);
  add_listed(folder, playlist_name, kept);
  std::vector<std::string> names;
  try {
    names = names_in(folder, "");
  } catch (const Failure&) {
    return;  // a folder that cannot be read is told when ffmpeg cannot write it
  }
  for (const std::string& name : names) {
    const bool leftover = (segment_name(name, false) && kept.count(name) == 0) || segment_name(name, true) ||
                          name == std::string(ffmpeg_playlist_name) + temporary_suffix;
    if (leftover && regular_file(folder, name)) unlinkat(folder, name.c_str(), 0);
  }
}

}  // namespace live
