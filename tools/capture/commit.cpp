// Finished files given their final names all or none, through the record and the markers
// described in commit.hpp; and this capture's hold on the folders it makes hidden names in.
#include "commit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "common/failure.hpp"
#include "common/process.hpp"
#include "common/writes.hpp"
#include "journal.hpp"

namespace capture {

using common::Child;
using common::ChildDescriptor;
using common::Clock;
using common::Failure;
using common::UniqueFd;
using common::cannot_write;
using common::write_all_uninterrupted;
using common::write_failure;
namespace {

constexpr const char* watcher_shell = "/bin/sh";
constexpr std::chrono::seconds watcher_time_limit{10};

// ---- this capture's hold on the folders it makes hidden names in

// In each folder where it makes a hidden name, a capture first takes a lock
// (".swarmsong-ID.lock", flock'd for its whole life): while it is held, nothing of that
// capture is touched by another, in whatever process namespace or on whatever machine it
// runs. A watcher, a small shell waiting for the end of a pipe only this process holds,
// removes the capture's hidden files from each folder where it has no journal when the
// capture is killed outright: before the commit point they are only unfinished new files.
struct Claims {
  std::mutex mutex;
  std::vector<std::pair<dev_t, ino_t>> taken;
  std::vector<UniqueFd> locks;
  UniqueFd lifeline;
  std::optional<Child> watcher;
};

// Never destroyed: the watcher must outlive every other object of the process.
Claims& claims() {
  static Claims* const all = new Claims;
  return *all;
}

constexpr const char* watcher_script =
    "id=$1; uid=$2; shift 2\n"
    "while IFS= read -r folder; do set -- \"$@\" \"$folder\"; done\n"
    "for folder do\n"
    "  [ -n \"$(/usr/bin/find \"$folder/\" -maxdepth 1 -name \".swarmsong-$id-*.journal\" -print -quit)\" ] && continue\n"
    "  /usr/bin/find \"$folder/\" -maxdepth 1 -type f -user \"$uid\" \\( -name \".swarmsong-$id-*\" -o "
    "-name \".swarmsong-$id.lock\" \\) -delete\n"
    "done\n";

void start_watcher(Claims& c) {
  std::array<int, 2> pipe{-1, -1};
  if (pipe2(pipe.data(), O_CLOEXEC) != 0) return;
  const UniqueFd end(pipe[0]);
  c.lifeline.reset(pipe[1]);
  try {
    c.watcher.emplace(watcher_shell,
                      std::vector<std::string>{"sh", "-c", watcher_script, "sh", capture_id(),
                                               std::to_string(geteuid())},
                      std::vector<ChildDescriptor>{{STDIN_FILENO, end.get()},
                                                   {STDOUT_FILENO, -1},
                                                   {STDERR_FILENO, -1}});
  } catch (const Failure&) {
    c.lifeline.reset();  // without a watcher: what a kill leaves, the next capture clears
  }
}

// The lock is made under a hidden name and locked before it takes its own, so that no
// other capture ever finds it unlocked while this one runs.
UniqueFd make_lock(const Folder& folder) {
  const std::string draft = prefix_of(capture_id()) + random_hex(12);
  UniqueFd fd(openat(folder.fd.get(), draft.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     private_mode));
  if (!fd) return fd;
  // Flushed before it is named, as every file this tool names.
  if (flock(fd.get(), LOCK_EX) != 0 || (fsync(fd.get()) != 0 && errno != EINVAL) ||
      renameat(folder.fd.get(), draft.c_str(), folder.fd.get(), lock_name_of(capture_id()).c_str()) != 0) {
    unlinkat(folder.fd.get(), draft.c_str(), 0);
    fd.reset();
  }
  return fd;
}

// Takes a folder for this capture's hidden names, once.
void claim(const std::string& path) {
  std::optional<Folder> folder = open_folder(path);
  if (!folder) return;  // making the hidden name will fail, and say why
  Claims& c = claims();
  const std::lock_guard<std::mutex> lock(c.mutex);
  const std::pair<dev_t, ino_t> key{folder->device, folder->inode};
  if (std::find(c.taken.begin(), c.taken.end(), key) != c.taken.end()) return;
  c.taken.push_back(key);
  // The watcher is told of the folder first: it removes the lock's draft too.
  if (!c.watcher) start_watcher(c);
  // A folder whose name holds a line break is not told: the next capture clears it.
  if (c.lifeline && folder->path.find('\n') == std::string::npos) {
    const std::string line = folder->path + "\n";
    try {
      write_all_uninterrupted(c.lifeline.get(), line.data(), line.size(), "the watcher");
    } catch (const Failure&) {
      // A watcher gone: what a kill leaves, the next capture clears.
    }
  }
  UniqueFd held = make_lock(*folder);
  if (!held) return;  // unprotected: a capture that finds no lock leaves the files alone
  c.locks.push_back(std::move(held));
}

// Writes a journal in a folder whole: under another hidden name first, flushed, then
// renamed, so that the name holds all of it or is absent; then the folder is flushed.
// named says whether the name was given (a failure of the last flush leaves it). Throws
// Failure naming shown, the file whose swap it is for.
void write_journal(const std::string& path, const std::string& text, const std::string& shown,
                   bool& named) {
  named = false;
  std::string draft;
  UniqueFd fd;
  for (int tries = 0; tries < 100 && !fd; ++tries) {
    draft = hidden_name(folder_of(path) + "/journal");
    fd.reset(open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_mode));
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
  std::size_t folder;  // of the commit's folders
  Entry entry;
  How how = How::waiting;
};

// Takes a free name without replacing anything. Throws Failure.
void take_free_name(const Swap& s) {
  const std::string folder = folder_of(s.final_path);
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd && rename_to_free_name(fd.get(), name_of(s.hidden), name_of(s.final_path))) return;
  const int error = errno;
  if (error == EEXIST || (fd && present(fd.get(), name_of(s.final_path)))) {
    throw Failure(replaced_by_someone(s.shown));
  }
  throw write_failure(s.shown, error);
}

class Commit {
 public:
  explicit Commit(std::vector<Swap>& swaps) : token_(random_hex(token_length)) {
    for (Swap& s : swaps) {
      const std::string folder = resolved(folder_of(s.final_path));
      auto at = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == folder; });
      if (at == folders_.end()) {
        std::optional<Folder> opened = open_folder(folder);
        if (!opened) throw write_failure(s.shown, errno);
        folders_.push_back(std::move(*opened));
        at = folders_.end() - 1;
      }
      const std::size_t index = static_cast<std::size_t>(at - folders_.begin());
      steps_.push_back({&s, index, {name_of(s.hidden), name_of(hidden_name(s.final_path)),
                                    name_of(s.final_path), s.new_file, s.old}});
    }
    record_ = hidden_name(folders_.front().path + "/j" + std::string(journal_extension));
    for (const Folder& folder : folders_) {
      markers_.push_back(hidden_name(folder.path + "/m" + std::string(journal_extension)));
    }
  }

  void run() {
    if (steps_.size() == 1 && !steps_.front().swap->old) return take_one_free_name();
    write_journals();
    try {
      for (Step& step : steps_) swap_one(step);
      for (const Folder& folder : folders_) flush(folder.fd.get(), folder.path);
    } catch (const Failure& failure) {
      back(failure.what());
    }
    decide();
    finish();
  }

 private:
  std::vector<std::string> folder_paths() const {
    std::vector<std::string> paths;
    for (const Folder& folder : folders_) paths.push_back(folder.path);
    return paths;
  }

  int fd_of(const Step& step) const { return folders_[step.folder].fd.get(); }

  // One file to a free name needs no journal: taking the name is the commit point, and
  // there is no old file to keep.
  void take_one_free_name() {
    Step& step = steps_.front();
    try {
      take_free_name(*step.swap);
      step.how = How::took_name;
      flush(fd_of(step), folders_.front().path);
    } catch (const Failure& failure) {
      try {
        if (step.how == How::took_name) undo(fd_of(step), step.entry);
      } catch (const Failure& not_undone) {
        throw Failure(std::string(failure.what()) + "; " + step.swap->shown +
                      " could not be removed again: " + not_undone.what());
      }
      throw;
    }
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
    const int fd = fd_of(step);
    const Entry& e = step.entry;
    if (exchange(fd, e.hidden, e.final_name)) {
      step.how = How::exchanged;
      // Whatever stood at the name a moment ago is now under the hidden name: if it is not
      // the file found at the start, it goes back untouched.
      if (file_id_at(fd, e.hidden) != s.old) {
        if (exchange(fd, e.hidden, e.final_name)) step.how = How::waiting;
        throw Failure(replaced_by_someone(s.shown));
      }
      return;
    }
    if (errno == ENOENT) throw Failure(replaced_by_someone(s.shown));
    if (!unsupported(errno)) throw write_failure(s.shown, errno);
    // No exchange here: the old file keeps a second name while the new one replaces it.
    if (linkat(fd, e.final_name.c_str(), fd, e.backup.c_str(), 0) != 0) {
      if (errno == ENOENT) throw Failure(replaced_by_someone(s.shown));
      if (!links_unsupported(errno)) throw write_failure(s.shown, errno);
      step.how = How::deferred;
      return;
    }
    if (!holds(fd, e.backup, *s.old) || file_id_at(fd, e.final_name) != s.old) {
      unlinkat(fd, e.backup.c_str(), 0);
      throw Failure(replaced_by_someone(s.shown));
    }
    if (renameat(fd, e.hidden.c_str(), fd, e.final_name.c_str()) != 0) {
      const int error = errno;
      unlinkat(fd, e.backup.c_str(), 0);
      throw write_failure(s.shown, error);
    }
    step.how = How::linked_aside;
  }

  // The name a journal's failure is told with: the first file's.
  const std::string& shown() const { return steps_.front().swap->shown; }

  static FolderMark mark_of(const Folder& folder) { return {folder.path, folder.device, folder.inode}; }

  std::string record_text(bool decided) const {
    Journal j;
    j.record = true;
    j.token = token_;
    j.decided = decided;
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      j.markers.emplace_back(mark_of(folders_[i]), name_of(markers_[i]));
    }
    return journal_text(j);
  }

  std::string marker_text(std::size_t i) const {
    Journal j;
    j.token = token_;
    j.folder = mark_of(folders_[i]);
    j.record_folder = mark_of(folders_.front());
    j.record_name = name_of(record_);
    for (const Step& step : steps_) {
      if (step.folder == i) j.entries.push_back(step.entry);
    }
    return journal_text(j);
  }

  // The record, then the markers. A failure removes what was written, the markers first;
  // what cannot be removed stays, with the record, for the next capture.
  void write_journals() {
    bool named = false;
    try {
      write_journal(record_, record_text(false), shown(), named);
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
      throw Failure(why + "; " + failure.what() + " (the next capture into " + listed(folder_paths()) +
                    " removes what is left)");
    }
  }

  // On the way out before the commit point: every swap undone, the last first, then the
  // journals removed. An old file that cannot be put back keeps everything for the next
  // capture.
  [[noreturn]] void back(const std::string& why) {
    std::string first_trouble;
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
      if (step->how == How::waiting || step->how == How::deferred) continue;
      try {
        undo(fd_of(*step), step->entry);
        step->how = How::waiting;
      } catch (const Failure& failure) {
        if (first_trouble.empty()) first_trouble = failure.what();
      }
    }
    if (!first_trouble.empty()) {
      throw Failure(why + "; an old file could not be put back yet (" + first_trouble +
                    "): the next capture into " + listed(folder_paths()) + " puts it back");
    }
    remove_journals(why);
    throw Failure(why);
  }

  // The commit point: the record rewritten as decided, in one rename, and flushed. Before
  // it, everything can still go back; after it, only forward.
  void decide() {
    bool named = false;
    try {
      write_journal(record_, record_text(true), shown(), named);
    } catch (const Failure& failure) {
      if (!named) back(failure.what());
      // The decision may not last a crash, and everything can still go back only while
      // the record says so: it is written undecided again first.
      try {
        write_journal(record_, record_text(false), shown(), named);
      } catch (const Failure&) {
        for (Step& step : steps_) step.swap->left_to_journals = true;
        throw Failure(std::string(failure.what()) +
                      "; the new files are in place, and the old ones are kept aside until "
                      "the next capture into " + listed(folder_paths()));
      }
      back(failure.what());
    }
  }

  // What could only be renamed with no way back, then the old files, the markers and the
  // record removed. A failure leaves the rest to the next capture, which goes forward.
  void finish() {
    std::string trouble;
    std::vector<std::size_t> renamed_in;
    for (Step& step : steps_) {
      if (step.how != How::deferred) continue;
      try {
        if (rename_in(fd_of(step), step.entry)) {
          renamed_in.push_back(step.folder);
        } else if (trouble.empty()) {
          trouble = replaced_by_someone(step.swap->shown);
        }
      } catch (const Failure& failure) {
        if (trouble.empty()) trouble = cannot_write(step.swap->shown, failure.error);
      }
    }
    try {
      for (const std::size_t folder : renamed_in) flush(folders_[folder].fd.get(), folders_[folder].path);
    } catch (const Failure& failure) {
      if (trouble.empty()) trouble = failure.what();
    }
    for (const Step& step : steps_) {
      try {
        remove_old(fd_of(step), step.entry);
      } catch (const Failure& failure) {
        if (trouble.empty()) trouble = "cannot remove the old " + step.swap->shown + " kept aside: " + failure.what();
      }
    }
    if (trouble.empty()) {
      try {
        for (const std::string& marker : markers_) remove_journal(marker);
        remove_journal(record_);
      } catch (const Failure& failure) {
        trouble = failure.what();
      }
    }
    if (trouble.empty()) return;
    for (Step& step : steps_) step.swap->left_to_journals = true;
    throw Failure(trouble + "; the new files took their names, and the next capture into " +
                  listed(folder_paths()) + " finishes what is left");
  }

  std::string token_;
  std::vector<Step> steps_;
  std::vector<Folder> folders_;
  std::string record_;
  std::vector<std::string> markers_;
  std::size_t written_ = 0;  // markers written
};

}  // namespace

std::string hidden_name(const std::string& final_path) {
  const std::string folder = folder_of(final_path);
  claim(folder);
  const std::string at = final_path.find('/') == std::string::npos ? "" : folder + "/";
  return at + prefix_of(capture_id()) + random_hex(12) + kept_extension(name_of(final_path));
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

void swap_in(std::vector<Swap>& swaps) {
  if (swaps.empty()) return;
  Commit commit(swaps);
  commit.run();
}

void release_folders() {
  Claims& c = claims();
  const std::lock_guard<std::mutex> lock(c.mutex);
  // The watcher does now what it would do after a kill: in each folder where this capture
  // left no journal, it removes whatever hidden file of it is left, and its lock. It is
  // waited for, so that nothing of this capture remains once the program has ended. A
  // lock beside a journal stays: it is what lets the next capture see that this one ended.
  c.lifeline.reset();
  if (c.watcher && !c.watcher->wait_until(Clock::now() + watcher_time_limit)) c.watcher->stop();
  c.watcher.reset();
  c.locks.clear();
  c.taken.clear();
}

std::string replaced_by_someone(const std::string& shown) {
  return "cannot replace " + shown +
         ": another file took its place during the capture (left as it is)";
}


}  // namespace capture
