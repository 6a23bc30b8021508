// Where the capture's bytes go. The folders it writes into hold people's other work, so
// a final name only ever appears complete and is replaced only when it is a regular file;
// a stream standing at the name (a FIFO, a terminal, /dev/null, a socket) is written
// into, not replaced. A link among the frames is replaced, never written through; a link
// the user names as an output is followed to what it stands for.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "capture.hpp"

namespace capture {
namespace {

namespace fs = std::filesystem;

constexpr const char* temp_prefix = ".swarmsong-";
constexpr std::size_t longest_kept_extension = 8;  // ".mp4", ".mkv", ".png", ".wav"...

std::string cannot_write(const std::string& path, int error) {
  return "cannot write " + path + ": " + std::strerror(error);
}

// The mode a new file gets; read once, as umask can only be read by setting it.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// The final name's extension, when it is short and plain, so ffmpeg picks the same format.
std::string kept_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > longest_kept_extension) return "";
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return "";
  }
  return name.substr(dot);
}

int open_unix_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Opens a stream that stands at path without blocking: a FIFO with no reader yet is
// tried again every tenth of a second until one comes or the capture is interrupted.
int open_stream(const std::string& path, mode_t type) {
  if (S_ISSOCK(type)) {
    const int fd = open_unix_socket(path);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    stop_if_interrupted();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// What a name stands for, for telling whether two outputs are one: what is there already
// is itself, however it is named (links, "..", /dev/stdout); a new name is its place in
// its folder, as the folder resolves.
std::string identity(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::error_code ignored;
  const fs::path p = fs::absolute(path, ignored);
  return (fs::weakly_canonical(p.parent_path(), ignored) / p.filename()).string();
}

}  // namespace

PendingFile::PendingFile(std::string final_path, std::string shown_path)
    : final_path_(std::move(final_path)),
      shown_path_(shown_path.empty() ? final_path_ : std::move(shown_path)) {
  const fs::path final_name(final_path_);
  struct stat existing {};
  const bool exists = lstat(final_path_.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) throw Failure(cannot_write(shown_path_, EISDIR));

  const std::string extension = kept_extension(final_name.filename().string());
  const fs::path folder = final_name.parent_path();
  std::string name =
      (folder.empty() ? "" : folder.string() + "/") + temp_prefix + "XXXXXX" + extension;
  fd_ = mkostemps(name.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd_ < 0) throw Failure(cannot_write(shown_path_, errno));
  temp_path_ = std::move(name);
  // A regular file that is replaced keeps its permissions and, where allowed, its owner.
  if (exists && S_ISREG(existing.st_mode)) {
    fchmod(fd_, existing.st_mode & 07777);
    if (fchown(fd_, existing.st_uid, existing.st_gid) != 0) {
      fchmod(fd_, existing.st_mode & 0777);  // without set-id bits under another owner
    }
  } else {
    fchmod(fd_, new_file_mode());
  }
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) close(fd_);
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
}

void PendingFile::commit() {
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) throw Failure(cannot_write(shown_path_, errno));
  if (rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    throw Failure(cannot_write(shown_path_, errno));
  }
  temp_path_.clear();
}

Output::Output(const std::string& path) : path_(path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    file_.emplace(path);  // a new name, or a link to nothing, which is replaced
    return;
  }
  if (S_ISREG(st.st_mode)) {
    // A link the user named is followed to the file it stands for, which is replaced
    // in its own folder: /dev/stdout redirected to a file leaves /dev as it was.
    std::error_code error;
    const fs::path target = fs::canonical(path, error);
    if (error) throw Failure("cannot write " + path + ": " + error.message());
    file_.emplace(target.string(), path);
    return;
  }
  if (S_ISDIR(st.st_mode)) throw Failure("cannot write " + path + ": it is a folder");
  if (S_ISBLK(st.st_mode)) {
    throw Failure("cannot write " + path + ": a block device is neither replaced nor written into");
  }
  stream_fd_ = open_stream(path, st.st_mode);
  if (stream_fd_ < 0) throw Failure(cannot_write(path, errno));
}

Output::~Output() {
  if (stream_fd_ >= 0) close(stream_fd_);
}

void Output::commit() {
  if (file_) {
    file_->commit();
    return;
  }
  const int closed = close(stream_fd_);
  stream_fd_ = -1;
  if (closed != 0 && errno != EINTR) throw Failure(cannot_write(path_, errno));
}

void check_outputs(const Options& o) {
  struct Named {
    const char* option;
    const std::string& path;
  };
  const Named outputs[] = {{"-o", o.video_path}, {"--wav", o.wav_path}, {"--frames", o.frames_dir}};
  for (std::size_t i = 0; i < std::size(outputs); ++i) {
    for (std::size_t j = i + 1; j < std::size(outputs); ++j) {
      const Named& a = outputs[i];
      const Named& b = outputs[j];
      if (a.path.empty() || b.path.empty() || identity(a.path) != identity(b.path)) continue;
      throw Failure(std::string(a.option) + " and " + b.option + " name the same file, " +
                        b.path + ": each output needs a name of its own",
                    bad_usage);
    }
  }
}

void make_frames_folder(const std::string& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error || !fs::is_directory(dir)) {
    throw Failure("cannot make the frames folder " + dir + ": " +
                  (error ? error.message() : "a file of that name is in the way"));
  }
  const PendingFile probe(dir + "/frame.png");  // fails now, not after the first frame, if it must
}

void write_frame(const std::string& dir, std::int64_t index, const std::vector<std::uint8_t>& png) {
  PendingFile file(dir + "/" + frame_file_name(index));
  if (const int error = write_all(file.fd(), png.data(), png.size(), 0); error != 0) {
    throw Failure(cannot_write(file.final_path(), error));
  }
  file.commit();
}

}  // namespace capture
