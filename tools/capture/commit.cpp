// Finished files given their final names all or none, through the record and the markers
// described in commit.hpp. Every step reads what is on the disk before it acts, so the
// capture that commits and the next capture that clears what a stopped one left take
// the same steps.
#include "commit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string_view>

#include "common/failure.hpp"
#include "common/process.hpp"
#include "common/writes.hpp"

namespace capture {

using common::Failure;
using common::UniqueFd;
using common::cannot_write;
using common::write_all_uninterrupted;
using common::write_failure;
namespace {

namespace fs = std::filesystem;

constexpr std::string_view hidden_prefix = ".swarmsong-";
constexpr std::size_t longest_kept_extension = 8;  // ".mp4", ".mkv", ".png", ".journal"...
constexpr std::string_view journal_extension = ".journal";
constexpr std::string_view journal_magic = "swarmsong-capture journal 2";
constexpr std::string_view none_field = "-";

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

// ".swarmsong-MACHINE-PID-", the start of every hidden name of process pid of this machine.
std::string prefix_of(long pid) {
  return std::string(hidden_prefix) + machine_token() + "-" + std::to_string(pid) + "-";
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
std::string resolved_folder_of(const std::string& path) {
  std::error_code error;
  const fs::path folder = fs::canonical(folder_of(path), error);
  return error ? fs::absolute(folder_of(path), error).lexically_normal().string() : folder.string();
}

// The path in its folder as the folder resolves: what a journal records.
std::string resolved(const std::string& path) {
  const std::string folder = resolved_folder_of(path);
  return (folder == "/" ? "" : folder) + "/" + name_of(path);
}

std::optional<ino_t> inode_at(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// Whether path is the file id names, by its inode and type: for the hidden names, which
// only this tool makes (a second link changes the time a filesystem without birth times
// keeps).
bool holds(const std::string& path, const FileId& id) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && st.st_ino == id.inode && (st.st_mode & S_IFMT) == id.type;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool exchange(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }
// What link says on a filesystem without hard links (FAT says EPERM).
bool links_unsupported(int error) { return error == EPERM || unsupported(error); }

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

// The folders as a list for a message: "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& folders) {
  std::string text;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == folders.size() ? " and " : ", ") + folders[i];
  }
  return text;
}

// ---- the journals

// One swap as a journal records it. backup is the second name the old file takes where the
// filesystem cannot exchange.
struct Entry {
  std::string hidden;
  std::string backup;
  std::string final_path;
  ino_t new_inode = 0;
  std::optional<FileId> old;
};

struct Journal {
  bool record = false;
  std::vector<std::string> markers;  // the record's
  std::string record_path;           // a marker's: its record, and the record's folder
  dev_t record_device = 0;
  ino_t record_folder_inode = 0;
  std::vector<Entry> entries;
};

// The fields are separated by NUL, which no name holds; the last is "end".
void put(std::string& text, std::string_view field) {
  text += field;
  text.push_back('\0');
}

template <typename Number>
void put_number(std::string& text, Number n) {
  put(text, std::to_string(n));
}

std::string journal_text(const Journal& j) {
  std::string text;
  put(text, journal_magic);
  put(text, j.record ? "record" : "marker");
  if (j.record) {
    for (const std::string& marker : j.markers) {
      put(text, "marker-at");
      put(text, marker);
    }
  } else {
    put(text, "record-at");
    put(text, j.record_path);
    put_number(text, j.record_device);
    put_number(text, j.record_folder_inode);
  }
  for (const Entry& e : j.entries) {
    put(text, "swap");
    put(text, e.hidden);
    put(text, e.backup);
    put(text, e.final_path);
    put_number(text, e.new_inode);
    if (e.old) {
      put_number(text, e.old->inode);
      put_number(text, e.old->type);
      put_number(text, e.old->made_seconds);
      put_number(text, e.old->made_nanoseconds);
    } else {
      for (int i = 0; i < 4; ++i) put(text, none_field);
    }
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

// Whether path is an absolute, plain name of process pid's: a hidden name it made, in
// folder when one is given, ending in tail.
bool hidden_of(const std::string& path, long pid, const std::string& folder, std::string_view tail = "") {
  if (path.empty() || path[0] != '/' || fs::path(path).lexically_normal().string() != path) return false;
  const std::string name = name_of(path);
  return name.rfind(prefix_of(pid), 0) == 0 && (tail.empty() || ends_with(name, tail)) &&
         (folder.empty() || folder_of(path) == folder);
}

// A journal of process pid's read whole and checked: every name it would act on is one of
// that process's hidden names beside the final names it lists. Nothing when it is not one.
std::optional<Journal> read_journal(const std::string& path, long pid) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::vector<std::string> f;
  std::size_t from = 0;
  for (std::size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1) {
    f.push_back(text.substr(from, nul - from));
  }
  if (from != text.size() || f.size() < 3 || f[0] != journal_magic || f.back() != "end") return std::nullopt;
  Journal j;
  std::size_t i = 1;
  j.record = f[i] == "record";
  if (!j.record && f[i] != "marker") return std::nullopt;
  ++i;
  if (j.record) {
    for (; i + 1 < f.size() && f[i] == "marker-at"; i += 2) {
      if (!hidden_of(f[i + 1], pid, "", journal_extension)) return std::nullopt;
      j.markers.push_back(f[i + 1]);
    }
  } else {
    if (i + 3 >= f.size() || f[i] != "record-at" || !hidden_of(f[i + 1], pid, "", journal_extension)) {
      return std::nullopt;
    }
    const auto device = number_in<dev_t>(f[i + 2]);
    const auto inode = number_in<ino_t>(f[i + 3]);
    if (!device || !inode) return std::nullopt;
    j.record_path = f[i + 1];
    j.record_device = *device;
    j.record_folder_inode = *inode;
    i += 4;
  }
  for (; i + 8 < f.size() && f[i] == "swap"; i += 9) {
    Entry e;
    e.final_path = f[i + 3];
    const std::string folder = folder_of(e.final_path);
    if (e.final_path.empty() || e.final_path[0] != '/' ||
        fs::path(e.final_path).lexically_normal().string() != e.final_path ||
        !hidden_of(f[i + 1], pid, folder) || !hidden_of(f[i + 2], pid, folder)) {
      return std::nullopt;
    }
    e.hidden = f[i + 1];
    e.backup = f[i + 2];
    const auto new_inode = number_in<ino_t>(f[i + 4]);
    if (!new_inode) return std::nullopt;
    e.new_inode = *new_inode;
    if (f[i + 5] != none_field) {
      const auto inode = number_in<ino_t>(f[i + 5]);
      const auto type = number_in<mode_t>(f[i + 6]);
      const auto seconds = number_in<long long>(f[i + 7]);
      const auto nanoseconds = number_in<unsigned>(f[i + 8]);
      if (!inode || !type || !seconds || !nanoseconds) return std::nullopt;
      e.old = FileId{*inode, *type, *seconds, *nanoseconds};
    } else if (f[i + 6] != none_field || f[i + 7] != none_field || f[i + 8] != none_field) {
      return std::nullopt;
    }
    j.entries.push_back(std::move(e));
  }
  if (i + 1 != f.size()) return std::nullopt;
  return j;
}

// Writes a journal at path whole: under another hidden name first, flushed, then renamed,
// so that the name holds all of it or is absent; then its folder is flushed. named says
// whether the name was given (a failure of the last flush leaves it). Throws Failure
// naming shown, the file whose swap it is for.
void write_journal(const std::string& path, const std::string& text, const std::string& shown,
                   bool& named) {
  named = false;
  std::string draft;
  UniqueFd fd;
  for (int tries = 0; tries < 100 && !fd; ++tries) {
    draft = hidden_name(folder_of(path) + "/journal");
    fd.reset(open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) throw write_failure(shown, errno);
  try {
    write_all_uninterrupted(fd.get(), text.data(), text.size(), shown);
    if (fsync(fd.get()) != 0 && errno != EINVAL) throw write_failure(shown, errno);
    if (close(fd.release()) != 0 && errno != EINTR) throw write_failure(shown, errno);
    if (rename(draft.c_str(), path.c_str()) != 0) throw write_failure(shown, errno);
  } catch (const Failure&) {
    unlink(draft.c_str());
    throw;
  }
  named = true;
  flush_folder(folder_of(path));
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

// ---- the swaps, read from the disk

// Each of these acts on one swap and throws the errno of a call that failed (throw_errno).

// Puts the old file back at the final name (or frees a name that was free) where the new
// one took its place; what was not swapped is left.
void undo(const Entry& e) {
  if (inode_at(e.final_path) != e.new_inode) return;
  if (!e.old) return must(unlink(e.final_path.c_str()) == 0);
  if (holds(e.backup, *e.old)) return must(rename(e.backup.c_str(), e.final_path.c_str()) == 0);
  // Exchanged: what stood at the final name is under the hidden one (the old file, or one
  // someone put at the name just before the exchange: it goes back all the same).
  if (!inode_at(e.hidden)) throw_errno(ENOENT);
  must(exchange(e.hidden, e.final_path));
}

// Removes what a set that went back leaves: the new files under their hidden names, and
// an old file's second name where it is back at its own.
void remove_new(const Entry& e) {
  if (inode_at(e.hidden) == e.new_inode) must(unlink(e.hidden.c_str()) == 0);
  if (e.old && holds(e.backup, *e.old) && holds(e.final_path, *e.old)) must(unlink(e.backup.c_str()) == 0);
}

// Removes the old file kept aside for a set that was decided.
void remove_old(const Entry& e) {
  for (const std::string* name : {&e.hidden, &e.backup}) {
    if (e.old && holds(*name, *e.old)) must(unlink(name->c_str()) == 0);
  }
}

// Where a decided set's new file still waits beside its old one (a filesystem with neither
// exchange nor links), renames it over the old one: whether it did.
bool rename_in(const Entry& e) {
  if (!e.old || inode_at(e.hidden) != e.new_inode || file_id(e.final_path) != e.old) return false;
  must(rename(e.hidden.c_str(), e.final_path.c_str()) == 0);
  return true;
}

// ---- the commit, in the capture that makes it

enum class How {
  waiting,       // not swapped
  took_name,     // a free name taken
  exchanged,     // exchanged with the old file, now under the hidden name
  linked_aside,  // the old file kept under the backup name, the new one renamed over it
  deferred,      // neither exchange nor links here: renamed over the old file once decided
};

struct Step {
  Swap* swap;
  Entry entry;
  How how = How::waiting;
};

// Takes a free name without replacing anything. Throws Failure.
void take_free_name(const Swap& s) {
  if (renameat2(AT_FDCWD, s.hidden.c_str(), AT_FDCWD, s.final_path.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (unsupported(error)) {
    // A link never replaces; failing that, look, then rename.
    if (link(s.hidden.c_str(), s.final_path.c_str()) == 0) {
      unlink(s.hidden.c_str());
      return;
    }
    error = errno;
    if (error != EEXIST && links_unsupported(error) && !inode_at(s.final_path)) {
      if (rename(s.hidden.c_str(), s.final_path.c_str()) == 0) return;
      error = errno;
    }
  }
  if (error == EEXIST || inode_at(s.final_path)) throw Failure(replaced_by_someone(s.shown));
  throw write_failure(s.shown, error);
}

// Makes one swap that can be undone, or defers one that cannot; throws Failure with the
// name left as it was when it cannot.
void swap_one(Step& step) {
  Swap& s = *step.swap;
  if (!s.old) {
    take_free_name(s);
    step.how = How::took_name;
    return;
  }
  if (exchange(s.hidden, s.final_path)) {
    step.how = How::exchanged;
    // Whatever stood at the name a moment ago is now under the hidden name: if it is not
    // the file found at the start, it goes back untouched.
    if (file_id(s.hidden) != s.old) {
      if (exchange(s.hidden, s.final_path)) step.how = How::waiting;
      throw Failure(replaced_by_someone(s.shown));
    }
    return;
  }
  if (errno == ENOENT) throw Failure(replaced_by_someone(s.shown));
  if (!unsupported(errno)) throw write_failure(s.shown, errno);
  // No exchange here: the old file keeps a second name while the new one replaces it.
  if (link(s.final_path.c_str(), step.entry.backup.c_str()) != 0) {
    if (errno == ENOENT) throw Failure(replaced_by_someone(s.shown));
    if (!links_unsupported(errno)) throw write_failure(s.shown, errno);
    step.how = How::deferred;
    return;
  }
  if (!holds(step.entry.backup, *s.old) || file_id(s.final_path) != s.old) {
    unlink(step.entry.backup.c_str());
    throw Failure(replaced_by_someone(s.shown));
  }
  if (rename(s.hidden.c_str(), s.final_path.c_str()) != 0) {
    const int error = errno;
    unlink(step.entry.backup.c_str());
    throw write_failure(s.shown, error);
  }
  step.how = How::linked_aside;
}

class Commit {
 public:
  explicit Commit(std::vector<Swap>& swaps) {
    for (Swap& s : swaps) {
      const std::string folder = resolved_folder_of(s.final_path);
      if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
      steps_.push_back({&s, {resolved(s.hidden), resolved(hidden_name(s.final_path)),
                             resolved(s.final_path), s.new_inode, s.old}});
    }
    record_ = hidden_name(folders_.front() + "/j" + std::string(journal_extension));
    for (const std::string& folder : folders_) {
      markers_.push_back(hidden_name(folder + "/m" + std::string(journal_extension)));
    }
  }

  void run() {
    if (steps_.size() == 1 && !steps_.front().swap->old) return take_one_free_name();
    write_journals();
    try {
      for (Step& step : steps_) swap_one(step);
      for (const std::string& folder : folders_) flush_folder(folder);
    } catch (const Failure& failure) {
      back(failure.what());
    }
    decide();
    finish();
  }

 private:
  // One file to a free name needs no journal: taking the name is the commit point, and
  // there is no old file to keep.
  void take_one_free_name() {
    Step& step = steps_.front();
    try {
      take_free_name(*step.swap);
      step.how = How::took_name;
      flush_folder(folders_.front());
    } catch (const Failure& failure) {
      try {
        if (step.how == How::took_name) undo(step.entry);
      } catch (const Failure& not_undone) {
        throw Failure(std::string(failure.what()) + "; " + step.swap->shown +
                      " could not be removed again: " + not_undone.what());
      }
      throw;
    }
  }

  // The name a journal's failure is told with: the first file's.
  const std::string& shown() const { return steps_.front().swap->shown; }

  std::string record_text() const {
    Journal j;
    j.record = true;
    j.markers = markers_;
    for (const Step& step : steps_) j.entries.push_back(step.entry);
    return journal_text(j);
  }

  std::string marker_text(std::size_t i) const {
    Journal j;
    j.record_path = record_;
    struct stat st {};
    if (stat(folders_.front().c_str(), &st) != 0) throw write_failure(folders_.front(), errno);
    j.record_device = st.st_dev;
    j.record_folder_inode = st.st_ino;
    for (const Step& step : steps_) {
      if (folder_of(step.entry.final_path) == folders_[i]) j.entries.push_back(step.entry);
    }
    return journal_text(j);
  }

  // State 2: the record, then the markers. A failure removes what was written, the
  // markers first; what cannot be removed stays, with the record, for the next capture.
  void write_journals() {
    bool named = false;
    try {
      write_journal(record_, record_text(), shown(), named);
    } catch (const Failure& failure) {
      if (named) unlink(record_.c_str());
      throw;
    }
    for (std::size_t i = 0; i < markers_.size(); ++i) {
      try {
        write_journal(markers_[i], marker_text(i), shown(), named);
        written_ = i + 1;
      } catch (const Failure& failure) {
        if (named) written_ = i + 1;
        remove_journals(failure.what());
        throw;
      }
    }
  }

  // The markers written, then the record: status 1 and a note when one cannot be removed.
  void remove_journals(const std::string& why) {
    try {
      for (std::size_t i = 0; i < written_; ++i) remove_journal(markers_[i]);
      remove_journal(record_);
    } catch (const Failure& failure) {
      throw Failure(why + "; " + failure.what() + " (the next capture into " + listed(folders_) +
                    " removes what is left)");
    }
  }

  // States 2 to 4 on the way out: every swap undone, the last first, then the journals
  // removed. An old file that cannot be put back keeps everything for the next capture.
  [[noreturn]] void back(const std::string& why) {
    std::string first_trouble;
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
      if (step->how == How::waiting || step->how == How::deferred) continue;
      try {
        undo(step->entry);
        step->how = How::waiting;
      } catch (const Failure& failure) {
        if (first_trouble.empty()) first_trouble = failure.what();
      }
    }
    if (!first_trouble.empty()) {
      throw Failure(why + "; an old file could not be put back yet (" + first_trouble +
                    "): the next capture into " + listed(folders_) + " puts it back");
    }
    remove_journals(why);
    throw Failure(why);
  }

  // State 4, the commit point: the record removed and the removal flushed. Before it,
  // everything can still go back; after it, only forward.
  void decide() {
    if (unlink(record_.c_str()) != 0) back(cannot_remove(record_, errno).what());
    try {
      flush_folder(folder_of(record_));
    } catch (const Failure& failure) {
      // The removal may not last a crash, and everything can still go back only while the
      // record is there: it is written again first.
      bool named = false;
      try {
        write_journal(record_, record_text(), shown(), named);
      } catch (const Failure&) {
        if (!named) {
          for (Step& step : steps_) step.swap->left_to_journals = true;
          throw Failure(std::string(failure.what()) +
                        "; the new files are in place, and the old ones are kept aside until "
                        "the next capture into " + listed(folders_));
        }
      }
      back(failure.what());
    }
  }

  // State 5: what could only be renamed with no way back, then the old files and the
  // markers removed. A failure leaves the rest to the next capture, which goes forward.
  void finish() {
    std::string trouble;
    std::vector<std::string> renamed_in;
    for (Step& step : steps_) {
      if (step.how != How::deferred) continue;
      try {
        if (rename_in(step.entry)) {
          renamed_in.push_back(folder_of(step.entry.final_path));
        } else if (trouble.empty()) {
          trouble = replaced_by_someone(step.swap->shown);
        }
      } catch (const Failure& failure) {
        if (trouble.empty()) trouble = cannot_write(step.swap->shown, failure.error);
      }
    }
    try {
      for (const std::string& folder : renamed_in) flush_folder(folder);
    } catch (const Failure& failure) {
      if (trouble.empty()) trouble = failure.what();
    }
    for (const Step& step : steps_) {
      try {
        remove_old(step.entry);
      } catch (const Failure& failure) {
        if (trouble.empty()) trouble = "cannot remove the old " + step.swap->shown + " kept aside: " + failure.what();
      }
    }
    if (trouble.empty()) {
      try {
        for (const std::string& marker : markers_) remove_journal(marker);
      } catch (const Failure& failure) {
        trouble = failure.what();
      }
    }
    if (trouble.empty()) return;
    for (Step& step : steps_) step.swap->left_to_journals = true;
    throw Failure(trouble + "; the new files took their names, and the next capture into " +
                  listed(folders_) + " finishes what is left");
  }

  std::vector<Step> steps_;
  std::vector<std::string> folders_;
  std::string record_;
  std::vector<std::string> markers_;
  std::size_t written_ = 0;  // markers written
};

// ---- what a stopped capture left

// Whether process pid of this machine still runs (this one included): a number taken
// again by another process only keeps a leftover longer. When it cannot be told, it is
// taken to be running.
bool still_running(long pid) {
  if (pid == getpid() || access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0) return true;
  return access("/proc/self", F_OK) != 0;
}

// The process a name in folder is a leftover of: a regular file of this user's under a
// hidden name of a capture of this machine that no longer runs.
std::optional<long> leftover_of(const std::string& folder, const std::string& name) {
  const std::string head = std::string(hidden_prefix) + machine_token() + "-";
  if (name.rfind(head, 0) != 0) return std::nullopt;
  const std::size_t end = name.find('-', head.size());
  if (end == std::string::npos || end == head.size() || end - head.size() > 9) return std::nullopt;
  const std::optional<long> pid = number_in<long>(name.substr(head.size(), end - head.size()));
  if (!pid) return std::nullopt;
  struct stat st {};
  if (lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != geteuid()) {
    return std::nullopt;
  }
  if (still_running(*pid)) return std::nullopt;
  return pid;
}

std::string journal_unreadable(const std::string& path) {
  return "left " + path +
         " as it is, with the hidden files of its capture: it is not a journal this "
         "version of the tool can read";
}

// Back, from the record: every swap undone, the new files, the markers and the record
// removed. False, with a line told, when something could not be.
bool go_back(const Journal& record, const std::string& path, std::vector<std::string>& told) {
  bool undone = true;
  for (auto e = record.entries.rbegin(); e != record.entries.rend(); ++e) {
    const bool swapped = inode_at(e->final_path) == e->new_inode;
    try {
      undo(*e);
      if (swapped) {
        told.push_back((e->old ? "put back the old " : "removed the unfinished ") + e->final_path +
                       ", left by a capture that stopped in the middle");
      }
    } catch (const Failure& failure) {
      told.push_back("could not put back " + e->final_path +
                     ", which a capture that stopped in the middle replaced: " + failure.what());
      undone = false;
    }
  }
  if (!undone) return false;
  for (const Entry& e : record.entries) {
    try {
      remove_new(e);
    } catch (const Failure& failure) {
      told.push_back("could not remove a hidden file beside " + e.final_path + ": " + failure.what());
      return false;
    }
  }
  try {
    for (const std::string& marker : record.markers) remove_journal(marker);
    remove_journal(path);
  } catch (const Failure& failure) {
    told.push_back(failure.what());
    return false;
  }
  return true;
}

// Forward, from a marker whose set was decided: its folder's new files that still wait
// renamed in, the old files kept aside removed, then the marker.
bool go_forward(const Journal& marker, const std::string& path, std::vector<std::string>& told) {
  bool finished = true;
  for (const Entry& e : marker.entries) {
    try {
      if (rename_in(e)) {
        told.push_back("put the new " + e.final_path +
                       " in place, as a capture that stopped in the middle had decided");
      }
    } catch (const Failure& failure) {
      told.push_back("could not put the new " + e.final_path +
                     " in place, as a capture that stopped in the middle had decided: " + failure.what());
      finished = false;
    }
    try {
      remove_old(e);
    } catch (const Failure& failure) {
      told.push_back("could not remove the old " + e.final_path + " kept aside: " + failure.what());
      finished = false;
    }
  }
  if (!finished) return false;
  try {
    flush_folder(folder_of(path));
    remove_journal(path);
  } catch (const Failure& failure) {
    told.push_back(failure.what());
    return false;
  }
  return true;
}

// A journal held while it is acted on, so that two captures that clear one folder at once
// never both undo one swap. Nothing when it is gone; busy when another holds it.
struct Held {
  UniqueFd fd;
  bool busy = false;
};
Held hold(const std::string& path) {
  Held held;
  held.fd.reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.fd) return held;
  if (flock(held.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    held.busy = true;
    held.fd.reset();
    return held;
  }
  // Removed by whoever held it before: nothing left to do.
  struct stat open_file {};
  struct stat named {};
  if (fstat(held.fd.get(), &open_file) != 0 || lstat(path.c_str(), &named) != 0 ||
      open_file.st_ino != named.st_ino) {
    held.fd.reset();
  }
  return held;
}

// Whether a hidden file is a journal, of any version of the tool: its name ends so and it
// begins so (a video named "x.journal" is not one).
bool looks_like_a_journal(const std::string& path) {
  if (!ends_with(path, journal_extension)) return false;
  constexpr std::string_view head = "swarmsong-capture journal ";
  std::string start(head.size(), '\0');
  std::ifstream(path, std::ios::binary).read(start.data(), static_cast<std::streamsize>(start.size()));
  return start == head;
}

// Acts on one journal of process pid; false when its capture's hidden files must stay.
bool clear_journal(const std::string& path, long pid, std::vector<std::string>& told) {
  const Held journal = hold(path);
  if (!journal.fd) return !journal.busy;
  const std::optional<Journal> j = read_journal(path, pid);
  if (!j) {
    told.push_back(journal_unreadable(path));
    return false;
  }
  if (j->record) return go_back(*j, path, told);
  struct stat st {};
  const bool record_there = lstat(j->record_path.c_str(), &st) == 0;
  const int error = errno;
  if (record_there) {
    const Held held = hold(j->record_path);
    if (!held.fd) return false;  // busy, or gone this moment: for the next capture to judge
    const std::optional<Journal> record = read_journal(j->record_path, pid);
    if (!record || !record->record) {
      told.push_back(journal_unreadable(j->record_path));
      return false;
    }
    return go_back(*record, j->record_path, told);
  }
  const std::string record_folder = folder_of(j->record_path);
  if (error != ENOENT || stat(record_folder.c_str(), &st) != 0 || st.st_dev != j->record_device ||
      st.st_ino != j->record_folder_inode) {
    told.push_back("left " + path + " as it is, with the hidden files of its capture: the folder " +
                   record_folder + " that decides it is not where it was");
    return false;
  }
  return go_forward(*j, path, told);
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
  std::string name = (folder.empty() ? "" : folder + "/") + prefix_of(getpid());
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

std::string replaced_by_someone(const std::string& shown) {
  return "cannot replace " + shown +
         ": another file took its place during the capture (left as it is)";
}

void flush_folder(const std::string& folder) {
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A filesystem that cannot flush a folder (EINVAL) keeps no promise to.
  if (!fd || (fsync(fd.get()) != 0 && errno != EINVAL)) {
    Failure failure("cannot flush the folder " + folder + " to the disk: " + error_text(errno));
    failure.error = errno;
    throw failure;
  }
}

void swap_in(std::vector<Swap>& swaps) {
  if (swaps.empty()) return;
  Commit commit(swaps);
  commit.run();
}

std::vector<std::string> clear_leftovers(const std::string& folder) {
  std::vector<std::string> told;
  std::error_code error;
  std::map<long, std::vector<std::string>> leftovers;  // by process
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (const std::optional<long> pid = leftover_of(folder, name)) leftovers[*pid].push_back(name);
  }
  const std::string resolved_folder = resolved_folder_of(folder + "/x");
  const std::string base = resolved_folder == "/" ? "/" : resolved_folder + "/";
  for (auto& [pid, names] : leftovers) {
    // Journals first: they say which hidden files are old files to put back or keep.
    std::stable_partition(names.begin(), names.end(),
                          [](const std::string& name) { return ends_with(name, journal_extension); });
    bool clear = true;
    for (const std::string& name : names) {
      const std::string path = base + name;
      if (!inode_at(path)) continue;  // gone with an earlier journal
      if (looks_like_a_journal(path)) {
        clear = clear_journal(path, pid, told) && clear;
        continue;
      }
      // A file never named, an old one whose set was decided, or a new one whose set went
      // back. Kept while a journal of its capture could not be acted on.
      if (clear && unlink(path.c_str()) != 0 && errno != ENOENT) {
        told.push_back("could not remove " + path + ", left by a capture that stopped: " +
                       error_text(errno));
      }
    }
  }
  return told;
}

}  // namespace capture
