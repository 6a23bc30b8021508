// Taking the HLS folder and tidying what an earlier stream left in it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The names the playlist lists; none when there is no playlist (or it is not a file).
std::set<std::string> listed(int folder) {
  std::set<std::string> names;
  const common::UniqueFd fd(openat(folder, playlist_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > largest_playlist) return names;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t n = pread(fd.get(), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() != '#') names.insert(line);
    at = end + 1;
  }
  return names;
}

bool regular_file(int folder, const std::string& name) {
  struct stat st {};
  return fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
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

void remove_leftovers(int folder) {
  const std::set<std::string> kept = listed(folder);
  std::vector<std::string> names;
  try {
    names = names_in(folder, "");
  } catch (const Failure&) {
    return;  // a folder that cannot be read is told when ffmpeg cannot write it
  }
  for (const std::string& name : names) {
    const bool leftover = (segment_name(name, false) && kept.count(name) == 0) || segment_name(name, true) ||
                          name == std::string(playlist_name) + temporary_suffix;
    if (leftover && regular_file(folder, name)) unlinkat(folder, name.c_str(), 0);
  }
}

}  // namespace live
