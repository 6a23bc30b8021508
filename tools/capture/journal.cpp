// The commit's parts on the disk: the names a capture gives its files, how a file is
// told from another, a folder held open, the journals' format, and one swap's steps.
#include "journal.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/failure.hpp"
#include "common/writes.hpp"

namespace capture {

using common::cannot_write;
using common::write_all_uninterrupted;
using common::write_failure;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view hidden_prefix = ".swarmsong-";
constexpr std::size_t id_length = 16;     // hex digits: 64 random bits a capture
constexpr std::size_t longest_kept_extension = 8;  // ".mp4", ".mkv", ".png", ".journal"...
constexpr std::string_view lock_extension = ".lock";
constexpr std::string_view journal_magic = "swarmsong-capture journal 3";
constexpr std::string_view none_field = "-";
constexpr std::size_t largest_journal = std::size_t{1} << 20;

}  // namespace

std::string error_text(int error) { return std::strerror(error); }

// A call to the system that failed: its errno thrown in a Failure, worded only as the
// errno's own text, for the caller to tell in a message of its own.
[[noreturn]] void throw_errno(int error) {
  Failure failure(error_text(error));
  failure.error = error;
  throw failure;
}
// Throws the errno of the call just made unless it succeeded.
void must(bool succeeded) {
  if (!succeeded) throw_errno(errno);
}

std::string random_hex(std::size_t digits) {
  std::string bytes(digits / 2, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    if (n < 0 && errno != EINTR) break;
  }
  if (got < bytes.size()) {  // no getrandom: the library's source, still unguessable enough
    std::random_device device;
    for (char& byte : bytes) byte = static_cast<char>(device());
  }
  constexpr std::string_view hex = "0123456789abcdef";
  std::string text;
  for (const char byte : bytes) {
    text += hex[static_cast<unsigned char>(byte) >> 4];
    text += hex[static_cast<unsigned char>(byte) & 0xf];
  }
  return text;
}

// This capture, among every capture on every machine that shares a folder: its hidden
// names begin ".swarmsong-ID-", its lock in a folder is ".swarmsong-ID.lock".
const std::string& capture_id() {
  static const std::string id = random_hex(id_length);
  return id;
}

std::string prefix_of(std::string_view id) {
  return std::string(hidden_prefix).append(id).append("-");
}
std::string lock_name_of(std::string_view id) {
  return std::string(hidden_prefix).append(id).append(lock_extension);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The capture a name in a folder belongs to: the ID of ".swarmsong-ID-..." or
// ".swarmsong-ID.lock", or nothing for any other name.
std::optional<std::string> id_in(std::string_view name) {
  if (name.substr(0, hidden_prefix.size()) != hidden_prefix) return std::nullopt;
  const std::string_view rest = name.substr(hidden_prefix.size());
  if (rest.size() <= id_length) return std::nullopt;
  const std::string_view id = rest.substr(0, id_length);
  if (id.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  const std::string_view after = rest.substr(id_length);
  if (after[0] != '-' && after != lock_extension) return std::nullopt;
  return std::string(id);
}

// A journal of an earlier version of the tool (".swarmsong-MACHINE-PID-XXXXXX.journal").
bool earlier_journal_name(std::string_view name) {
  return name.substr(0, hidden_prefix.size()) == hidden_prefix && !id_in(name) &&
         ends_with(name, journal_extension);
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

std::string folder_of(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  return folder.empty() ? "." : folder.string();
}

std::string name_of(const std::string& path) { return fs::path(path).filename().string(); }

// A folder as it resolves, so that two names of one folder are one.
std::string resolved(const std::string& folder) {
  std::error_code error;
  const fs::path path = fs::canonical(folder, error);
  return error ? fs::absolute(folder, error).lexically_normal().string() : path.string();
}

std::string joined(const std::string& folder, const std::string& name) {
  return (folder == "/" ? "" : folder) + "/" + name;
}

// A plain name in a folder: no slash, not "." or "..".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool absolute_and_plain(const std::string& path) {
  return !path.empty() && path[0] == '/' && fs::path(path).lexically_normal().string() == path;
}

std::optional<FileId> id_of(const struct statx& st) {
  // The birth time where the filesystem keeps one; else the last change, which a second
  // link or a rename moves on: only for files this tool never links or renames.
  const statx_timestamp made = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime;
  return FileId{static_cast<ino_t>(st.stx_ino), static_cast<mode_t>(st.stx_mode & S_IFMT), made.tv_sec,
                made.tv_nsec};
}

// A finished new file as it is known while it is renamed about: the birth time, or where
// the filesystem keeps none the last write, neither of which a rename changes. Another file
// made at its name later, even under the same inode number, differs in one of them.
std::optional<FileId> content_id_at(int folder_fd, const char* name, int flags) {
  struct statx st {};
  if (statx(folder_fd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::nullopt;
  }
  const statx_timestamp made = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_mtime;
  return FileId{static_cast<ino_t>(st.stx_ino), static_cast<mode_t>(st.stx_mode & S_IFMT), made.tv_sec,
                made.tv_nsec};
}

std::optional<FileId> file_id_at(int folder_fd, const std::string& name) {
  struct statx st {};
  if (statx(folder_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::nullopt;
  }
  return id_of(st);
}

// Whether a hidden name holds the file id names, by its inode and type: hidden names are
// only this capture's, and a second link moves the time a filesystem without birth times
// keeps.
bool holds(int folder_fd, const std::string& name, const FileId& id) {
  struct stat st {};
  return fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == id.inode &&
         (st.st_mode & S_IFMT) == id.type;
}

bool present(int folder_fd, const std::string& name) {
  struct stat st {};
  return fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool exchange(int folder_fd, const std::string& a, const std::string& b) {
  return renameat2(folder_fd, a.c_str(), folder_fd, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }
// What link says on a filesystem without hard links (FAT says EPERM).
bool links_unsupported(int error) { return error == EPERM || unsupported(error); }

// Renames without replacing anything; false with errno set when it cannot.
bool rename_to_free_name(int folder_fd, const std::string& from, const std::string& to) {
  if (renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (!unsupported(errno)) return false;
  // A link never replaces; failing that, look, then rename.
  if (linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) == 0) {
    unlinkat(folder_fd, from.c_str(), 0);
    return true;
  }
  if (errno == EEXIST || !links_unsupported(errno) || present(folder_fd, to)) return false;
  return renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) == 0;
}

// The folders as a list for a message: "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& folders) {
  std::string text;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == folders.size() ? " and " : ", ") + folders[i];
  }
  return text;
}


std::optional<Folder> open_folder(const std::string& path) {
  Folder folder;
  folder.fd.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!folder.fd || fstat(folder.fd.get(), &st) != 0) return std::nullopt;
  folder.path = resolved(path);
  folder.device = st.st_dev;
  folder.inode = st.st_ino;
  return folder;
}

void flush(int folder_fd, const std::string& shown) {
  // A filesystem that cannot flush a folder (EINVAL) keeps no promise to.
  if (fsync(folder_fd) != 0 && errno != EINVAL) {
    Failure failure("cannot flush the folder " + shown + " to the disk: " + error_text(errno));
    failure.error = errno;
    throw failure;
  }
}

// ---- the journals




// The fields are separated by NUL, which no name holds; the last is "end".
void put(std::string& text, std::string_view field) {
  text += field;
  text.push_back('\0');
}

template <typename Number>
void put_number(std::string& text, Number n) {
  put(text, std::to_string(n));
}

void put_folder(std::string& text, const FolderMark& f) {
  put(text, f.path);
  put_number(text, f.device);
  put_number(text, f.inode);
}

void put_id(std::string& text, const std::optional<FileId>& id) {
  if (!id) {
    for (int i = 0; i < 4; ++i) put(text, none_field);
    return;
  }
  put_number(text, id->inode);
  put_number(text, id->type);
  put_number(text, id->made_seconds);
  put_number(text, id->made_nanoseconds);
}

std::string journal_text(const Journal& j) {
  std::string text;
  put(text, journal_magic);
  put(text, j.record ? "record" : "marker");
  put(text, j.token);
  if (j.record) {
    put(text, j.decided ? "decided" : "undecided");
    for (const auto& [folder, name] : j.markers) {
      put(text, "marker-at");
      put_folder(text, folder);
      put(text, name);
    }
  } else {
    put(text, "folder");
    put_folder(text, j.folder);
    put(text, "record-at");
    put_folder(text, j.record_folder);
    put(text, j.record_name);
  }
  for (const Entry& e : j.entries) {
    put(text, "swap");
    put(text, e.hidden);
    put(text, e.backup);
    put(text, e.final_name);
    put_id(text, e.new_file);
    put_id(text, e.old);
  }
  put(text, "end");
  return text;
}

// A whole decimal, every character of it, or nothing.
template <typename Number>
std::optional<Number> number_in(const std::string& text) {
  Number n{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Reads a journal's fields in order; any that is missing or malformed fails the whole.
class Fields {
 public:
  explicit Fields(const std::string& text) {
    std::size_t from = 0;
    for (std::size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1) {
      f_.push_back(text.substr(from, nul - from));
    }
    ok_ = from == text.size() && !f_.empty() && f_.back() == "end";
  }
  bool ok() const { return ok_; }
  bool at(std::string_view word) const { return i_ < f_.size() && f_[i_] == word; }
  bool done() const { return i_ + 1 == f_.size(); }
  std::string next() {
    if (i_ + 1 >= f_.size()) {  // never the last, "end"
      ok_ = false;
      return "";
    }
    return f_[i_++];
  }
  void expect(std::string_view word) {
    if (next() != word) ok_ = false;
  }
  template <typename Number>
  Number number() {
    const auto n = number_in<Number>(next());
    if (!n) ok_ = false;
    return n.value_or(0);
  }
  FolderMark folder() {
    FolderMark f;
    f.path = next();
    f.device = number<dev_t>();
    f.inode = number<ino_t>();
    if (!absolute_and_plain(f.path)) ok_ = false;
    return f;
  }
  std::optional<FileId> id() {
    if (at(none_field)) {
      for (int i = 0; i < 4; ++i) expect(none_field);
      return std::nullopt;
    }
    FileId id;
    id.inode = number<ino_t>();
    id.type = number<mode_t>();
    id.made_seconds = number<long long>();
    id.made_nanoseconds = number<unsigned>();
    return id;
  }
  // A plain name of the capture's own (one of its hidden names).
  std::string own_name(std::string_view prefix) {
    std::string name = next();
    if (!plain_name(name) || name.rfind(prefix, 0) != 0) ok_ = false;
    return name;
  }
  std::string plain() {
    std::string name = next();
    if (!plain_name(name)) ok_ = false;
    return name;
  }

 private:
  std::vector<std::string> f_;
  std::size_t i_ = 0;
  bool ok_ = false;
};

// A journal read whole and checked: every name in it is a plain name, every hidden one
// this capture's (id). Nothing when it is not one.
std::optional<Journal> parse_journal(const std::string& text, const std::string& id) {
  Fields f(text);
  const std::string prefix = prefix_of(id);
  Journal j;
  f.expect(journal_magic);
  const std::string kind = f.next();
  j.record = kind == "record";
  if (!j.record && kind != "marker") return std::nullopt;
  j.token = f.next();
  if (j.token.size() != token_length) return std::nullopt;
  if (j.record) {
    const std::string state = f.next();
    j.decided = state == "decided";
    if (!j.decided && state != "undecided") return std::nullopt;
    while (f.ok() && f.at("marker-at")) {
      f.next();
      FolderMark folder = f.folder();
      j.markers.emplace_back(std::move(folder), f.own_name(prefix));
    }
  } else {
    f.expect("folder");
    j.folder = f.folder();
    f.expect("record-at");
    j.record_folder = f.folder();
    j.record_name = f.own_name(prefix);
    while (f.ok() && f.at("swap")) {
      f.next();
      Entry e;
      e.hidden = f.own_name(prefix);
      e.backup = f.own_name(prefix);
      e.final_name = f.plain();
      const std::optional<FileId> new_file = f.id();
      e.old = f.id();
      if (!new_file) return std::nullopt;
      e.new_file = *new_file;
      j.entries.push_back(std::move(e));
    }
  }
  if (!f.ok() || !f.done()) return std::nullopt;
  return j;
}

// Why the file open as fd may not be obeyed as a journal or a lock ("" when it may): only
// a regular file of this user's that nobody else may write or read.
std::string why_not_own(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return error_text(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != geteuid()) return "it is another user's";
  if ((st.st_mode & 077) != 0) return "others may read or write it";
  return "";
}

Opened open_own(int folder_fd, const std::string& name) {
  Opened o;
  o.fd.reset(openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!o.fd) {
    o.error = errno;
    o.why_not = errno == ELOOP ? "it is a link" : error_text(errno);
    return o;
  }
  o.why_not = why_not_own(o.fd.get());
  if (!o.why_not.empty()) o.fd.reset();
  return o;
}

// The text of a journal open as fd, or nothing when it is too long to be one or unreadable.
std::optional<std::string> read_whole(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > largest_journal) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Failure cannot_remove(const std::string& journal, int error) {
  Failure failure("cannot remove the journal of the swaps in " + folder_of(journal) + ": " +
                  error_text(error));
  failure.error = error;
  return failure;
}

// Removes a journal, the removal flushed. Throws Failure.
void remove_journal(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) throw cannot_remove(path, errno);
  flush_folder(folder_of(path));
}

// ---- one swap, read from the disk, in the folder open as fd

// Each of these acts on one swap and throws the errno of a call that failed (throw_errno).

namespace {

// Whether the final name holds the capture's very file.
bool holds_new(int fd, const Entry& e) {
  return content_id_at(fd, e.final_name.c_str(), 0) == e.new_file;
}

}  // namespace

// Where the old file waits while the new one has its name: the hidden name (exchanged) or
// the backup (linked aside); "" when neither holds it.
std::string kept_aside(int fd, const Entry& e) {
  if (!e.old) return "";
  if (holds(fd, e.backup, *e.old)) return e.backup;
  if (holds(fd, e.hidden, *e.old)) return e.hidden;
  return "";
}

// Puts the old file back at the final name (or frees a name that was free) where the new
// one holds it; what was not swapped is left. Whether the final name was changed.
bool undo(int fd, const Entry& e) {
  if (!holds_new(fd, e)) return false;
  if (!e.old) {
    must(unlinkat(fd, e.final_name.c_str(), 0) == 0);
    return true;
  }
  const std::string aside = kept_aside(fd, e);
  if (aside.empty()) throw_errno(ENOENT);
  if (aside == e.backup) {
    must(renameat(fd, e.backup.c_str(), fd, e.final_name.c_str()) == 0);
  } else {
    must(exchange(fd, e.hidden, e.final_name));
  }
  return true;
}

// Removes what a set that went back leaves: the new file under its hidden name, and an old
// file's second name where it is back at its own.
void remove_new(int fd, const Entry& e) {
  if (content_id_at(fd, e.hidden.c_str(), 0) == e.new_file) must(unlinkat(fd, e.hidden.c_str(), 0) == 0);
  if (e.old && holds(fd, e.backup, *e.old) && holds(fd, e.final_name, *e.old)) {
    must(unlinkat(fd, e.backup.c_str(), 0) == 0);
  }
}

// Removes the old file kept aside for a set that was decided.
void remove_old(int fd, const Entry& e) {
  for (const std::string* name : {&e.hidden, &e.backup}) {
    if (e.old && holds(fd, *name, *e.old)) must(unlinkat(fd, name->c_str(), 0) == 0);
  }
}

// Where a decided set's new file still waits beside its old one (a filesystem with neither
// exchange nor links), renames it over the old one: whether it did.
bool rename_in(int fd, const Entry& e) {
  if (!e.old || content_id_at(fd, e.hidden.c_str(), 0) != e.new_file ||
      file_id_at(fd, e.final_name) != e.old) {
    return false;
  }
  must(renameat(fd, e.hidden.c_str(), fd, e.final_name.c_str()) == 0);
  return true;
}

std::optional<FileId> file_id(const std::string& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::nullopt;
  }
  return id_of(st);
}

std::optional<FileId> content_id(int fd) { return content_id_at(fd, "", AT_EMPTY_PATH); }

void flush_folder(const std::string& folder) {
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    Failure failure("cannot flush the folder " + folder + " to the disk: " + error_text(errno));
    failure.error = errno;
    throw failure;
  }
  flush(fd.get(), folder);
}

}  // namespace capture
