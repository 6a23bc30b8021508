// Finished files given their final names all or none. Each new file is exchanged with
// the old one at its name in one step (renameat2 RENAME_EXCHANGE), the old one kept under
// the new one's hidden name until every exchange is made and flushed; a failure anywhere
// exchanges them back. A machine that stops in the middle has flushed some exchanges and
// not others: the journal, in every folder concerned, lets the next capture that writes
// there put the old files back. Where a filesystem cannot exchange, the old file is kept
// under a second name (a hard link) while the new one is renamed over it.
#include "commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string_view>

#include "failure.hpp"
#include "owners.hpp"

namespace capture {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view hidden_prefix = ".swarmsong-";
constexpr std::size_t longest_kept_extension = 8;  // ".mp4", ".mkv", ".png", ".wav"...
constexpr std::string_view journal_extension = ".journal";
constexpr std::string_view journal_magic = "swarmsong-capture journal 1";

// This machine, in short: hidden files of a capture on another machine writing into a
// shared folder are never taken for leftovers, whatever their process number.
std::string machine_token() {
  static const std::string token = [] {
    std::string id;
    std::ifstream("/etc/machine-id") >> id;
    if (id.empty()) {
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      id = host;
    }
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : id) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", hash);
    return std::string(text);
  }();
  return token;
}

// ".swarmsong-MACHINE-PID-" for this process.
std::string own_prefix() {
  return std::string(hidden_prefix) + machine_token() + "-" + std::to_string(getpid()) + "-";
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

// A folder as it resolves, so that two names of one folder are one.
std::string resolved_folder_of(const std::string& path) {
  std::error_code error;
  const fs::path folder = fs::canonical(folder_of(path), error);
  return error ? folder_of(path) : folder.string();
}

std::optional<ino_t> inode_at(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

bool exchange(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// A swap as it stands: the name the old file is kept under when it is a second link
// (filesystems that cannot exchange), and how far it got.
struct Step {
  Swap* swap;
  std::string backup;  // for the hard link
  bool done = false;
  bool irrevocable = false;  // renamed over the old file with no way back
};

// Puts the old file back at the final name (or frees a name that was free) where the new
// one took its place, and removes the new one and the old one's second name; what was not
// swapped is left. Reads only what is on the disk, so it serves both a failure now and a
// journal left by a capture that stopped. Returns 0 or an errno.
int undo(const Swap& s, const std::string& backup) {
  if (inode_at(s.final_path) == s.new_inode) {
    if (!s.old_inode) return unlink(s.final_path.c_str()) == 0 ? 0 : errno;
    if (!backup.empty() && inode_at(backup) == s.old_inode) {
      return rename(backup.c_str(), s.final_path.c_str()) == 0 ? 0 : errno;
    }
    // Exchanged: what was at the final name is under the hidden one.
    if (!inode_at(s.hidden)) return ENOENT;
    if (!exchange(s.hidden, s.final_path)) {
      if (!unsupported(errno)) return errno;
      if (rename(s.hidden.c_str(), s.final_path.c_str()) != 0) return errno;
    }
  }
  if (inode_at(s.hidden) == s.new_inode) unlink(s.hidden.c_str());
  if (!backup.empty() && s.old_inode && inode_at(backup) == s.old_inode &&
      inode_at(s.final_path) == s.old_inode) {
    unlink(backup.c_str());
  }
  return 0;
}

std::string replaced_by_someone(const std::string& shown) {
  return "cannot replace " + shown +
         ": another file took its place during the capture (left as it is)";
}

// Swaps one file in; throws, with the file left as it was, when it cannot.
void swap_one(Step& step, bool last_chance_for_irrevocable) {
  Swap& s = *step.swap;
  if (!s.old_inode) {
    if (renameat2(AT_FDCWD, s.hidden.c_str(), AT_FDCWD, s.final_path.c_str(), RENAME_NOREPLACE) != 0) {
      int error = errno;
      if (unsupported(error)) {
        // A link never replaces; failing that, look, then rename.
        if (link(s.hidden.c_str(), s.final_path.c_str()) == 0) {
          unlink(s.hidden.c_str());
          error = 0;
        } else if (errno != EEXIST && !inode_at(s.final_path)) {
          error = rename(s.hidden.c_str(), s.final_path.c_str()) == 0 ? 0 : errno;
        } else {
          error = errno == EEXIST || inode_at(s.final_path) ? EEXIST : errno;
        }
      }
      if (error == EEXIST) throw Failure(replaced_by_someone(s.shown));
      if (error != 0) throw Failure(cannot_write(s.shown, error));
    }
    step.done = true;
    return;
  }
  if (exchange(s.hidden, s.final_path)) {
    step.done = true;
    // Whatever stood at the name a moment ago is now under the hidden name: if it is not
    // the file found at the start, it goes back untouched.
    if (file_id(s.hidden) != s.old) {
      exchange(s.hidden, s.final_path);
      step.done = false;
      throw Failure(replaced_by_someone(s.shown));
    }
    return;
  }
  if (errno == ENOENT) throw Failure(replaced_by_someone(s.shown));
  if (!unsupported(errno)) throw Failure(cannot_write(s.shown, errno));
  // No exchange here: the old file keeps a second name while the new one replaces it.
  if (link(s.final_path.c_str(), step.backup.c_str()) == 0) {
    if (file_id(step.backup) != s.old) {
      unlink(step.backup.c_str());
      throw Failure(replaced_by_someone(s.shown));
    }
    if (rename(s.hidden.c_str(), s.final_path.c_str()) != 0) {
      const int error = errno;
      unlink(step.backup.c_str());
      throw Failure(cannot_write(s.shown, error));
    }
    step.done = true;
    return;
  }
  // Nor links (FAT): replaced with no way back, so only once every other swap is made.
  if (!last_chance_for_irrevocable) {
    step.irrevocable = true;
    return;
  }
  if (file_id(s.final_path) != s.old) throw Failure(replaced_by_someone(s.shown));
  if (rename(s.hidden.c_str(), s.final_path.c_str()) != 0) throw Failure(cannot_write(s.shown, errno));
  step.done = true;
}

void flush_folder(const std::string& folder, const std::string& shown) {
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || (fsync(fd.get()) != 0 && errno != EINVAL)) throw Failure(cannot_write(shown, errno));
}

// The journal's fields are separated by NUL, which no name holds.
void put_field(std::string& text, const std::string& field) {
  text += field;
  text.push_back('\0');
}

std::string absolute(const std::string& path) {
  std::error_code ignored;
  return fs::absolute(path, ignored).lexically_normal().string();
}

// The journals of one set of swaps: one in each folder, each recording every swap.
class Journals {
 public:
  explicit Journals(const std::vector<Step>& steps) {
    std::set<std::string> folders;
    for (const Step& step : steps) folders.insert(resolved_folder_of(step.swap->final_path));
    std::string text;
    put_field(text, std::string(journal_magic));
    for (const std::string& folder : folders) {
      paths_.push_back(hidden_name(folder + "/j" + std::string(journal_extension)));
      put_field(text, "journal");
      put_field(text, absolute(paths_.back()));
    }
    for (const Step& step : steps) {
      const Swap& s = *step.swap;
      put_field(text, "swap");
      for (const std::string& field :
           {absolute(s.hidden), absolute(step.backup), absolute(s.final_path),
            std::to_string(s.new_inode), s.old_inode ? std::to_string(*s.old_inode) : "-"}) {
        put_field(text, field);
      }
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      const std::string& path = paths_[i];
      const std::string shown = steps.front().swap->shown;
      UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd) fail(shown, errno);
      written_ = i + 1;
      if (const int error = write_all_bytes(fd.get(), text); error != 0) fail(shown, error);
      if (fsync(fd.get()) != 0 && errno != EINVAL) fail(shown, errno);
      try {
        fd.close_now(shown);
      } catch (const Failure& failure) {
        fail(shown, failure.error);
      }
      try {
        flush_folder(folder_of(path), shown);
      } catch (const Failure&) {
        remove();
        throw;
      }
    }
  }
  Journals(const Journals&) = delete;
  Journals& operator=(const Journals&) = delete;
  // Left on the disk when the swaps could not all be undone, for the next capture to.
  void keep() { written_ = 0; }
  // The swaps are final once no journal is left.
  ~Journals() { remove(); }
  void remove() {
    for (std::size_t i = 0; i < written_; ++i) unlink(paths_[i].c_str());
    for (std::size_t i = 0; i < written_; ++i) {
      const UniqueFd fd(open(folder_of(paths_[i]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd) fsync(fd.get());
    }
    written_ = 0;
  }

 private:
  [[noreturn]] void fail(const std::string& shown, int error) {
    remove();
    throw Failure(cannot_write(shown, error));
  }
  static int write_all_bytes(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : ENOSPC;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }
  std::vector<std::string> paths_;
  std::size_t written_ = 0;
};

// Undoes every swap made, the last first; the errno of the first that could not be.
int undo_all(std::vector<Step>& steps) {
  int first_error = 0;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (step->irrevocable && step->done) continue;
    const int error = undo(*step->swap, step->backup);
    if (error == 0) {
      step->done = false;
    } else if (first_error == 0) {
      first_error = error;
    }
  }
  return first_error;
}

// Whether process pid of this machine still runs (this one included): a number taken
// again by another process only keeps a leftover longer. When it cannot be told, it is
// taken to be running.
bool still_running(long pid) {
  if (pid == getpid() || access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0) return true;
  return access("/proc/self", F_OK) != 0;
}

// Whether a name in a folder is a hidden file this user's capture left on this machine
// and no longer runs to finish.
bool is_leftover(const std::string& folder, const std::string& name) {
  const std::string head = std::string(hidden_prefix) + machine_token() + "-";
  if (name.rfind(head, 0) != 0) return false;
  const std::size_t end = name.find('-', head.size());
  if (end == std::string::npos || end == head.size() || end - head.size() > 9) return false;
  const std::string pid = name.substr(head.size(), end - head.size());
  if (pid.find_first_not_of("0123456789") != std::string::npos) return false;
  struct stat st {};
  if (lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != geteuid()) {
    return false;
  }
  return !still_running(std::stol(pid));
}

// Whether path is a journal of this user's: it starts with the journal's first field.
bool is_journal(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  std::ifstream in(path, std::ios::binary);
  std::string head(journal_magic.size() + 1, ' ');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in && head == std::string(journal_magic) + '\0';
}

std::vector<std::string> fields_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> fields;
  for (std::string field; std::getline(in, field, '\0');) fields.push_back(field);
  return fields;
}

// Undoes what a journal records; false when a swap could not be undone (the journals
// are kept, for another try).
bool undo_journal(const std::string& path, std::vector<std::string>& told) {
  const std::vector<std::string> f = fields_of(path);
  std::vector<std::string> journals;
  bool undone = true;
  for (std::size_t i = 1; i < f.size();) {
    if (f[i] == "journal" && i + 1 < f.size()) {
      journals.push_back(f[i + 1]);
      i += 2;
    } else if (f[i] == "swap" && i + 5 < f.size()) {
      Swap s;
      s.hidden = f[i + 1];
      s.final_path = f[i + 3];
      s.new_inode = static_cast<ino_t>(std::stoull(f[i + 4]));
      if (f[i + 5] != "-") s.old_inode = static_cast<ino_t>(std::stoull(f[i + 5]));
      const bool swapped = inode_at(s.final_path) == s.new_inode;
      if (undo(s, f[i + 2]) != 0) {
        undone = false;
        told.push_back("could not put back " + s.final_path +
                       ", which a capture that stopped in the middle replaced");
      } else if (swapped) {
        told.push_back((s.old_inode ? "put back the old " : "removed the unfinished ") + s.final_path +
                       ", left by a capture that stopped in the middle");
      }
      i += 6;
    } else {
      break;
    }
  }
  if (undone) {
    for (const std::string& journal : journals) {
      if (is_journal(journal) && fields_of(journal) == f) unlink(journal.c_str());
    }
    unlink(path.c_str());
  }
  return undone;
}

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::nullopt;
  }
  const statx_timestamp made = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime;
  return FileId{static_cast<ino_t>(st.stx_ino), static_cast<mode_t>(st.stx_mode & S_IFMT),
                made.tv_sec, made.tv_nsec};
}

std::string hidden_name(const std::string& final_path) {
  const fs::path final_name(final_path);
  const std::string folder = final_name.parent_path().string();
  static std::mt19937 random{std::random_device{}()};
  constexpr std::string_view letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = (folder.empty() ? "" : folder + "/") + own_prefix();
  for (int i = 0; i < 6; ++i) name.push_back(letters[random() % letters.size()]);
  return name + kept_extension(final_name.filename().string());
}

UniqueFd create_hidden(const std::string& final_path, const std::string& shown, std::string& name) {
  for (int tries = 0; tries < 100; ++tries) {
    name = hidden_name(final_path);
    UniqueFd fd(open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return fd;
    if (errno != EEXIST) break;
  }
  throw write_failure(shown, errno);
}

void swap_in(std::vector<Swap>& swaps, bool sync_folders) {
  std::vector<Step> steps;
  for (Swap& s : swaps) steps.push_back({&s, hidden_name(s.final_path)});
  std::optional<Journals> journals;
  if (steps.size() > 1) journals.emplace(steps);
  const auto roll_back = [&](const std::string& why) {
    if (undo_all(steps) != 0) {
      if (journals) journals->keep();
      throw Failure(why + "; an old file could not be put back yet (the next capture into its "
                          "folder will)");
    }
    throw Failure(why);
  };
  try {
    for (Step& step : steps) swap_one(step, false);
    for (Step& step : steps) {
      if (step.irrevocable) swap_one(step, true);
    }
    if (sync_folders) {
      std::set<std::string> flushed;
      for (const Step& step : steps) {
        const std::string folder = resolved_folder_of(step.swap->final_path);
        if (flushed.insert(folder).second) flush_folder(folder, step.swap->shown);
      }
    }
  } catch (const Failure& failure) {
    roll_back(failure.what());
  }
  // Final once the journals are gone; then the old files go.
  if (journals) journals->remove();
  for (const Step& step : steps) {
    const Swap& s = *step.swap;
    if (s.old_inode && inode_at(s.hidden) == s.old_inode) unlink(s.hidden.c_str());
    if (s.old_inode && inode_at(step.backup) == s.old_inode) unlink(step.backup.c_str());
  }
}

std::vector<std::string> clear_leftovers(const std::string& folder) {
  std::vector<std::string> told;
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (is_leftover(folder, name)) names.push_back(name);
  }
  // Journals first: they say which hidden files are old files to put back.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const bool a_journal = a.size() > journal_extension.size() &&
                           a.compare(a.size() - journal_extension.size(), std::string::npos,
                                     journal_extension) == 0;
    const bool b_journal = b.size() > journal_extension.size() &&
                           b.compare(b.size() - journal_extension.size(), std::string::npos,
                                     journal_extension) == 0;
    return a_journal > b_journal;
  });
  bool all_undone = true;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    if (!inode_at(path)) continue;  // gone with an earlier journal
    if (is_journal(path)) {
      all_undone = undo_journal(path, told) && all_undone;
      continue;
    }
    // A hidden file of no journal, or of one undone: a file never named, or an old one
    // kept aside after its replacement was final. Kept while a journal could not be undone.
    if (all_undone) unlink(path.c_str());
  }
  return told;
}

}  // namespace capture
