// Where the capture's bytes go. The folders it writes into hold people's other work, so
// a final name only ever appears complete (and flushed to the disk) and is replaced only
// when it is a regular file; a stream standing at the name (a FIFO, a terminal,
// /dev/null, a socket) is written into, not replaced, and so is a descriptor the name
// stands for (/dev/stdout). A link among the frames is replaced, never written through;
// a link the user names as an output is followed to what it stands for, and one that
// leads nowhere is left alone.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "failure.hpp"
#include "files.hpp"
#include "interrupt.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "stems.hpp"

namespace capture {
namespace {

namespace fs = std::filesystem;

constexpr const char* temp_prefix = ".swarmsong-";
constexpr std::size_t longest_kept_extension = 8;  // ".mp4", ".mkv", ".png", ".wav"...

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

// ".swarmsong-XXXXXX" and the final name's extension, in the final name's folder.
std::string hidden_name(const fs::path& final_name) {
  const std::string extension = kept_extension(final_name.filename().string());
  const fs::path folder = final_name.parent_path();
  return (folder.empty() ? "" : folder.string() + "/") + temp_prefix + "XXXXXX" + extension;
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

// The standard descriptors that were closed when the tool started.
std::array<bool, 3> closed_at_start{};

std::string descriptor_name(int n) {
  constexpr std::array<const char*, 3> standard = {"stdin", "stdout", "stderr"};
  return n >= 0 && n < 3 ? standard[static_cast<std::size_t>(n)] : "descriptor " + std::to_string(n);
}

// Opens a stream that stands at path without blocking. A FIFO with no reader yet, when
// waiting is asked for, is tried again every poll interval until one comes or the capture
// is interrupted (said on a terminal, where someone can start the reader); anything else
// that cannot be opened fails at once (/dev/tty with no controlling terminal, say).
int open_stream(const std::string& path, const std::string& shown, mode_t type, bool wait) {
  if (S_ISSOCK(type)) {
    const int fd = open_unix_socket(path);
    // Left blocking, as ffmpeg expects: the tool writes it with send, which never waits.
    return fd;
  }
  for (bool told = false;; told = true) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO || !S_ISFIFO(type) || !wait) return fd;
    if (!told && isatty(STDERR_FILENO) == 1) {
      std::fprintf(stderr, "%s: waiting for a reader on %s\n", program_name, shown.c_str());
    }
    stop_if_interrupted();
    std::this_thread::sleep_for(poll_interval);
  }
}

// Whether folder, as it resolves, is this process's folder of descriptors:
// /proc/PID/fd, or /proc/PID/task/TID/fd (where /proc/self, /proc/thread-self and /dev/fd
// lead).
bool is_own_descriptor_folder(const std::string& folder) {
  const std::string own = "/proc/" + std::to_string(getpid()) + "/";
  if (folder.rfind(own, 0) != 0) return false;
  const std::string rest = folder.substr(own.size());
  if (rest == "fd") return true;
  constexpr std::string_view task = "task/";
  return rest.rfind(task, 0) == 0 && rest.size() > task.size() + 3 &&
         rest.substr(rest.size() - 3) == "/fd" &&
         rest.find_first_not_of("0123456789", task.size()) == rest.size() - 3;
}

// The descriptor of this process that path stands for, if it stands for one: its links
// are followed one at a time until one is an entry of the descriptor folder. Such an
// entry is a link the kernel makes, to what the descriptor is open on; it is the
// descriptor, never a file to replace.
std::optional<int> descriptor_named(const std::string& path) {
  fs::path at = path;
  for (int links = 0; links < 40; ++links) {
    std::error_code error;
    const fs::path folder = fs::canonical(fs::absolute(at, error).parent_path(), error);
    if (error) return std::nullopt;
    const std::string name = at.filename().string();
    if (is_own_descriptor_folder(folder.string()) && !name.empty() && name.size() <= 9 &&
        name.find_first_not_of("0123456789") == std::string::npos) {
      return std::stoi(name);
    }
    struct stat st {};
    if (lstat((folder / name).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    const fs::path target = fs::read_symlink(folder / name, error);
    if (error) return std::nullopt;
    at = target.is_absolute() ? target : folder / target;
  }
  return std::nullopt;
}

// Whether this process may override a sticky folder's rule (root, as a rule).
bool may_replace_others_files() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    constexpr unsigned long long fowner = 1ULL << 3;  // CAP_FOWNER
    return (std::strtoull(line.c_str() + 7, nullptr, 16) & fowner) != 0;
  }
  return geteuid() == 0;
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

// The number of the frame a file name is, as frame_file_name makes it, or -1.
std::int64_t frame_number(const std::string& name) {
  constexpr std::string_view head = "frame_";
  constexpr std::string_view tail = ".png";
  if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
    return -1;
  }
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  const std::int64_t n = std::stoll(digits);
  return frame_file_name(n) == name ? n : -1;
}

}  // namespace

std::string why_not_replaceable(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "";
  const fs::path folder = fs::path(path).parent_path();
  struct stat in {};
  if (stat(folder.empty() ? "." : folder.c_str(), &in) == 0 && (in.st_mode & S_ISVTX) != 0 &&
      st.st_uid != geteuid() && in.st_uid != geteuid() && !may_replace_others_files()) {
    return "it is another user's, in a folder where only a file's owner may replace it";
  }
  if (!S_ISREG(st.st_mode)) return "";
  // A file that cannot be opened to look is left to the rename to judge.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  int flags = 0;
  if (!fd || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return "";
  if ((flags & FS_IMMUTABLE_FL) != 0) return "it is marked immutable (chattr +i)";
  if ((flags & FS_APPEND_FL) != 0) return "it is marked append-only (chattr +a)";
  return "";
}

PendingFile::PendingFile(std::string final_path, std::string shown_path, Naming naming)
    : final_path_(std::move(final_path)),
      shown_path_(shown_path.empty() ? final_path_ : std::move(shown_path)) {
  const fs::path final_name(final_path_);
  struct stat existing {};
  const bool exists = lstat(final_path_.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) throw Failure(cannot_write(shown_path_, EISDIR));
  // Found now, before anything is rendered, rather than when the file is done.
  if (exists) check_replaceable();

  const fs::path folder = final_name.parent_path();
  if (naming == Naming::unnamed_where_possible) {
    // No name at all until it is complete: a run killed outright (SIGKILL, the
    // out-of-memory killer) leaves nothing behind, as the file goes with its last descriptor.
    fd_.reset(open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd_ && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw Failure(cannot_write(shown_path_, errno));
    }
  }
  if (!fd_) {
    // A filesystem without unnamed files: a hidden name, removed on failure.
    std::string name = hidden_name(final_name);
    const auto kept = kept_extension(final_name.filename().string()).size();
    fd_.reset(mkostemps(name.data(), static_cast<int>(kept), O_CLOEXEC));
    if (!fd_) throw Failure(cannot_write(shown_path_, errno));
    temp_path_ = std::move(name);
  }
  // A regular file that is replaced keeps its permissions and, where allowed, its owner.
  int moded = 0;
  if (exists && S_ISREG(existing.st_mode)) {
    moded = fchmod(fd(), existing.st_mode & 07777);
    if (moded == 0 && fchown(fd(), existing.st_uid, existing.st_gid) != 0) {
      moded = fchmod(fd(), existing.st_mode & 0777);  // without set-id bits under another owner
    }
  } else {
    moded = fchmod(fd(), new_file_mode());
  }
  if (moded != 0) {
    const int error = errno;
    // No destructor runs for a constructor that throws.
    if (!temp_path_.empty()) unlink(temp_path_.c_str());
    throw Failure(cannot_write(shown_path_, error));
  }
}

std::string PendingFile::writer_path() const {
  return temp_path_.empty() ? "/proc/self/fd/" + std::to_string(fd()) : temp_path_;
}

PendingFile::~PendingFile() {
  fd_.reset();
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
}

void PendingFile::ready() {
  if (ready_) return;
  // Flushed before its name is given, so that a crash can never leave the name on an
  // empty or partial file; a filesystem that cannot flush (EINVAL) keeps no promise to.
  if (fsync(fd()) != 0 && errno != EINVAL) throw Failure(cannot_write(shown_path_, errno));
  if (temp_path_.empty()) {
    // An unnamed file gets a hidden name beside the final one, for the rename that
    // replaces atomically whatever is there (a link cannot). Through /proc, which needs no
    // privilege; else by the descriptor itself, which needs CAP_DAC_READ_SEARCH.
    const std::string self = "/proc/self/fd/" + std::to_string(fd());
    for (int tries = 0;; ++tries) {
      std::string name = hidden_name(fs::path(final_path_));
      const std::string::size_type x = name.rfind("XXXXXX");
      static std::mt19937 random{std::random_device{}()};
      constexpr std::string_view letters =
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      for (std::size_t i = 0; i < 6; ++i) name[x + i] = letters[random() % letters.size()];
      int linked = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
      if (linked != 0 && errno == ENOENT) {
        linked = linkat(fd(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
      }
      if (linked == 0) {
        temp_path_ = std::move(name);
        break;
      }
      if (errno != EEXIST || tries == 100) throw Failure(cannot_write(shown_path_, errno));
    }
  }
  if (const int error = fd_.close_now(); error != 0) throw Failure(cannot_write(shown_path_, error));
  ready_ = true;
}

void PendingFile::check_replaceable() const {
  if (const std::string why = why_not_replaceable(final_path_); !why.empty()) {
    throw Failure("cannot replace " + shown_path_ + ": " + why);
  }
}

void PendingFile::commit(bool sync_the_folder) {
  ready();
  check_replaceable();
  if (rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    throw Failure(cannot_write(shown_path_, errno));
  }
  temp_path_.clear();
  if (sync_the_folder) {
    const fs::path folder = fs::path(final_path_).parent_path();
    sync_folder(folder.empty() ? "." : folder.string(), shown_path_);
  }
}

void sync_folder(const std::string& folder, const std::string& shown) {
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || (fsync(fd.get()) != 0 && errno != EINVAL)) throw Failure(cannot_write(shown, errno));
}

void guard_standard_descriptors() {
  for (int n = 0; n < 3; ++n) {
    if (fcntl(n, F_GETFD) >= 0 || errno != EBADF) continue;
    closed_at_start[static_cast<std::size_t>(n)] = true;
    // The lowest free number: this one, as those below it are open by now.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != n) {
      dup2(null, n);
      close(null);
    }
  }
}

std::string Output::path_for_child(int n) const {
  return file_->temp_path().empty() ? "/dev/fd/" + std::to_string(n) : file_->temp_path();
}

Output::Output(const std::string& path, PendingFile::Naming naming) : path_(path) {
  if (const std::optional<int> n = descriptor_named(path)) {
    // Written into where it points, appending when it was opened so: a copy of the
    // descriptor shares its offset and its flags. A stream gets a description of this
    // process's own, which can be made non-blocking without changing the shared one.
    const std::string closed = cannot_write(path, descriptor_name(*n) + " is closed");
    const int flags = fcntl(*n, F_GETFL);
    if ((*n < 3 && closed_at_start[static_cast<std::size_t>(*n)]) || flags < 0) throw Failure(closed);
    if ((flags & O_ACCMODE) == O_RDONLY) {
      throw Failure(cannot_write(path, descriptor_name(*n) + " is open for reading only"));
    }
    struct stat st {};
    if (fstat(*n, &st) != 0) throw Failure(closed);
    if (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) {
      throw Failure(cannot_write(path, descriptor_name(*n) + " is not a file or a stream"));
    }
    if (S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)) {
      stream_fd_.reset(fcntl(*n, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    } else {
      stream_fd_.reset(open_stream("/proc/self/fd/" + std::to_string(*n), path, st.st_mode, false));
    }
    if (!stream_fd_) throw Failure(cannot_write(path, errno));
    return;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    struct stat link {};
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      // Whoever made the link meant it to lead somewhere; it is theirs to mend.
      throw Failure(cannot_write(path, "it is a link that leads nowhere (left as it is)"));
    }
    file_.emplace(path, "", naming);  // a new name
    return;
  }
  if (S_ISREG(st.st_mode)) {
    // A link the user named is followed to the file it stands for, which is replaced
    // in its own folder.
    std::error_code error;
    const fs::path target = fs::canonical(path, error);
    if (error) throw Failure(cannot_write(path, error.message()));
    file_.emplace(target.string(), path, naming);
    return;
  }
  if (S_ISDIR(st.st_mode)) throw Failure(cannot_write(path, "it is a folder"));
  if (S_ISBLK(st.st_mode)) {
    throw Failure(cannot_write(path, "a block device is neither replaced nor written into"));
  }
  stream_fd_.reset(open_stream(path, path, st.st_mode, true));
  if (!stream_fd_) throw Failure(cannot_write(path, errno));
}

void Output::ready() {
  if (file_) {
    file_->ready();
    return;
  }
  if (const int error = stream_fd_.close_now(); error != 0) throw Failure(cannot_write(path_, error));
}

void Output::check_replaceable() const {
  if (file_) file_->check_replaceable();
}

void Output::commit() {
  ready();
  if (file_) file_->commit();
}

void commit_together(const std::vector<Output*>& outputs) {
  for (Output* output : outputs) output->ready();
  for (const Output* output : outputs) output->check_replaceable();
  for (Output* output : outputs) output->commit();
}

void check_outputs(const Options& o) {
  struct Named {
    const char* option;
    const std::string& path;
  };
  std::array<std::string, stem_count> stems;
  for (int part = 0; part < stem_count; ++part) {
    if (!o.stems_dir.empty()) stems[static_cast<std::size_t>(part)] = stem_path(o.stems_dir, part);
  }
  const Named outputs[] = {{"-o", o.video_path},   {"--wav", o.wav_path},
                           {"--frames", o.frames_dir}, {"--stems", stems[0]},
                           {"--stems", stems[1]},  {"--stems", stems[2]},
                           {"--stems", stems[3]},  {"--stems", stems[4]}};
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
  if (o.frames_dir.empty()) return;
  // An output among the frames, under the name of one the capture makes, is that frame.
  const std::string frames = identity(o.frames_dir);
  for (const Named& output : outputs) {
    if (output.path.empty() || output.path == o.frames_dir) continue;
    const fs::path path(output.path);
    const std::string folder = path.parent_path().empty() ? "." : path.parent_path().string();
    const std::int64_t n = frame_number(path.filename().string());
    if (n < o.first_frame || n >= o.first_frame + o.frame_count || identity(folder) != frames) {
      continue;
    }
    throw Failure(std::string(output.option) + " and --frames name the same file, " +
                      output.path + ": each output needs a name of its own",
                  bad_usage);
  }
  // A frame that cannot be replaced is found now, not when it is drawn.
  for (std::int64_t n = o.first_frame; n < o.first_frame + o.frame_count; ++n) {
    const std::string frame = o.frames_dir + "/" + frame_file_name(n);
    if (const std::string why = why_not_replaceable(frame); !why.empty()) {
      throw Failure("cannot replace " + frame + ": " + why);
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
  // The frame itself is flushed now; the folder, its new names, once at the end.
  file.commit(false);
}

}  // namespace capture
