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
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <utility>

#include "commit.hpp"
#include "common/failure.hpp"
#include "status.hpp"
#include "common/interrupt.hpp"
#include "outputs.hpp"
#include "common/startup.hpp"

namespace capture {

using common::Failure;
using common::UniqueFd;
using common::cannot_write;
using common::closed_when_started;
using common::poll_interval;
using common::stop_if_interrupted;
namespace {

namespace fs = std::filesystem;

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
      warn("waiting for a reader on " + shown);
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

}  // namespace

std::string file_identity(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::error_code ignored;
  const fs::path p = fs::absolute(path, ignored);
  return (fs::weakly_canonical(p.parent_path(), ignored) / p.filename()).string();
}

namespace {

// Why the file at path cannot be replaced by renaming another over it, or "" when nothing
// says it cannot.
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

}  // namespace

void check_replaceable(const std::string& path, const std::string& shown) {
  if (const std::string why = why_not_replaceable(path); !why.empty()) {
    throw Failure("cannot replace " + (shown.empty() ? path : shown) + ": " + why);
  }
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
  // What is replaced must still be this file at the end.
  if (exists) old_ = file_id(final_path_);

  const fs::path folder = final_name.parent_path();
  // Made with mode 0666, so that the kernel gives a new file what the umask or the
  // folder's default ACL says, as for any file a program makes there.
  if (naming == Naming::unnamed_where_possible) {
    // No name at all until it is complete: a run killed outright (SIGKILL, the
    // out-of-memory killer) leaves nothing behind, as the file goes with its last descriptor.
    fd_.reset(open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (!fd_ && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw Failure(cannot_write(shown_path_, errno));
    }
  }
  if (!fd_) {
    // A filesystem without unnamed files: a hidden name, removed on failure.
    std::string name;
    fd_ = create_hidden(final_path_, shown_path_, name);
    temp_path_ = std::move(name);
    struct stat st {};
    if (fstat(fd(), &st) != 0) {
      const int error = errno;
      unlink(temp_path_.c_str());
      throw Failure(cannot_write(shown_path_, error));
    }
    new_inode_ = st.st_ino;
  }
  // A regular file that is replaced keeps its permissions, its ACL, its user attributes
  // and, where allowed, its owner.
  if (exists && S_ISREG(existing.st_mode)) {
    try {
      keep_what_the_old_file_had(existing);
    } catch (const Failure&) {
      // No destructor runs for a constructor that throws.
      if (!temp_path_.empty()) unlink(temp_path_.c_str());
      throw;
    }
  }
}

void PendingFile::keep_what_the_old_file_had(const struct stat& old) {
  const auto fail = [&] { throw Failure(cannot_write(shown_path_, errno)); };
  // User attributes first: an ACL copied later is not one of them.
  std::vector<char> names(65536);
  const ssize_t listed = llistxattr(final_path_.c_str(), names.data(), names.size());
  for (ssize_t at = 0; listed > 0 && at < listed;) {
    const std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    if (name.rfind("user.", 0) != 0) continue;
    std::vector<char> value(65536);
    const ssize_t size = lgetxattr(final_path_.c_str(), name.c_str(), value.data(), value.size());
    // A filesystem without user attributes for new files cannot keep them.
    if (size >= 0 && fsetxattr(fd(), name.c_str(), value.data(), static_cast<std::size_t>(size), 0) != 0 &&
        errno != ENOTSUP) {
      fail();
    }
  }
  // The old ACL, or none where the old file had none (the new one may have taken the
  // folder's default).
  constexpr const char* acl = "system.posix_acl_access";
  std::vector<char> value(65536);
  const ssize_t size = lgetxattr(final_path_.c_str(), acl, value.data(), value.size());
  if (size >= 0) {
    if (fsetxattr(fd(), acl, value.data(), static_cast<std::size_t>(size), 0) != 0) fail();
  } else if (fremovexattr(fd(), acl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    fail();
  }
  if (fchmod(fd(), old.st_mode & 07777) != 0) fail();
  if (fchown(fd(), old.st_uid, old.st_gid) != 0 && fchmod(fd(), old.st_mode & 0777) != 0) {
    fail();  // without set-id bits under another owner
  }
}

std::string PendingFile::writer_path() const {
  return temp_path_.empty() ? "/proc/self/fd/" + std::to_string(fd()) : temp_path_;
}

PendingFile::~PendingFile() {
  fd_.reset();
  // Only the new file itself: after a failed commit the hidden name may hold the old file,
  // kept aside for the next capture to put back.
  struct stat st {};
  if (!temp_path_.empty() && lstat(temp_path_.c_str(), &st) == 0 && st.st_ino == new_inode_) {
    unlink(temp_path_.c_str());
  }
}

void PendingFile::ready() {
  if (ready_) return;
  // Flushed before its name is given, so that a crash can never leave the name on an
  // empty or partial file; a filesystem that cannot flush (EINVAL) keeps no promise to.
  if (fsync(fd()) != 0 && errno != EINVAL) throw Failure(cannot_write(shown_path_, errno));
  // Known now, while the descriptor is open: the file the swap must find in place.
  struct stat st {};
  if (fstat(fd(), &st) != 0) throw Failure(cannot_write(shown_path_, errno));
  new_inode_ = st.st_ino;
  const std::optional<FileId> made = content_id(fd());
  if (!made) throw Failure(cannot_write(shown_path_, errno));
  new_file_ = *made;
  if (temp_path_.empty()) {
    // An unnamed file gets a hidden name beside the final one, for the exchange that
    // replaces atomically whatever is there (a link cannot). Through /proc, which needs no
    // privilege; else by the descriptor itself, which needs CAP_DAC_READ_SEARCH.
    const std::string self = "/proc/self/fd/" + std::to_string(fd());
    for (int tries = 0;; ++tries) {
      std::string name = hidden_name(final_path_);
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
  fd_.close_now(shown_path_);
  ready_ = true;
}

void PendingFile::check_replaceable() const { capture::check_replaceable(final_path_, shown_path_); }

void PendingFile::check_unchanged() const {
  if (file_id(final_path_) != old_) {
    throw Failure(replaced_by_someone(shown_path_));
  }
}

void PendingFile::expect_old(const std::optional<FileId>& found_at_start) { old_ = found_at_start; }

Swap PendingFile::swap() const { return {temp_path_, final_path_, shown_path_, new_file_, old_}; }

void PendingFile::committed() { temp_path_.clear(); }

void PendingFile::commit() { commit_files({this}); }

void commit_files(const std::vector<PendingFile*>& files) {
  for (PendingFile* file : files) file->ready();
  for (const PendingFile* file : files) {
    file->check_replaceable();
    file->check_unchanged();
  }
  std::vector<Swap> swaps;
  for (const PendingFile* file : files) swaps.push_back(file->swap());
  try {
    swap_in(swaps);
  } catch (const Failure&) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (swaps[i].left_to_journals) files[i]->committed();
    }
    throw;
  }
  for (PendingFile* file : files) file->committed();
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
    if ((*n < 3 && closed_when_started(*n)) || flags < 0) throw Failure(closed);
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
  stream_fd_.close_now(path_);
}

void Output::commit() {
  ready();
  if (file_) file_->commit();
}

void commit_together(const std::vector<Output*>& outputs, const std::vector<PendingFile*>& more) {
  std::vector<PendingFile*> files;
  for (Output* output : outputs) {
    if (output->file_) {
      files.push_back(&*output->file_);
    } else {
      output->ready();  // a stream: closed
    }
  }
  files.insert(files.end(), more.begin(), more.end());
  commit_files(files);
}

void check_names_distinct(const std::vector<NamedOutput>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      const NamedOutput& a = outputs[i];
      const NamedOutput& b = outputs[j];
      if (a.path.empty() || b.path.empty() || file_identity(a.path) != file_identity(b.path)) continue;
      throw Failure(std::string(a.option) + " and " + b.option + " name the same file, " +
                        b.path + ": each output needs a name of its own",
                    bad_usage);
    }
  }
}

void clear_leftovers_beside(const std::vector<NamedOutput>& outputs) {
  std::vector<std::string> folders;
  for (const NamedOutput& output : outputs) {
    if (output.path.empty()) continue;
    if (output.folder) {
      folders.push_back(output.path);
      continue;
    }
    if (descriptor_named(output.path)) continue;
    std::error_code error;
    const fs::path at = fs::canonical(output.path, error);
    const fs::path folder = (error ? fs::path(output.path) : at).parent_path();
    folders.push_back(folder.empty() ? "." : folder.string());
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string& folder : folders) {
    for (const std::string& line : clear_leftovers(folder)) warn(line);
  }
}

void make_folder(const std::string& dir, const std::string& what, FoldersMade& folders) {
  // The folders missing on the way, outermost first.
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path at = fs::absolute(dir, error).lexically_normal(); !at.empty() && at != at.root_path();
       at = at.parent_path()) {
    if (at.filename().empty()) continue;  // "f/" ends in an empty name
    struct stat st {};
    if (lstat(at.c_str(), &st) == 0) break;
    missing.insert(missing.begin(), at);
  }
  for (const fs::path& folder : missing) {
    if (mkdir(folder.c_str(), 0777) == 0) {
      folders.made.push_back(folder.string());
    } else if (errno != EEXIST) {
      error.assign(errno, std::generic_category());
      break;
    }
  }
  if (error || !fs::is_directory(dir)) {
    throw Failure("cannot make the " + what + " folder " + dir + ": " +
                  (error ? error.message() : "a file of that name is in the way"));
  }
}

void FoldersMade::remove_empty() {
  // A folder that holds anything (frames that were finished, someone else's file) stays.
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder) rmdir(folder->c_str());
  made.clear();
}

}  // namespace capture
