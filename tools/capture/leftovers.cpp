// What captures that stopped left in a folder, put right by the next capture into it,
// as commit.hpp describes: each set followed from its record to every marker, each marker
// acting in its own folder, nothing acted on that cannot be shown to be the capture's own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>

#include "commit.hpp"
#include "common/failure.hpp"
#include "journal.hpp"
#include "common/process.hpp"

namespace capture {
namespace {

namespace fs = std::filesystem;

// ---- what a stopped capture left

// A folder a stopped capture left files in, taken for clearing: its lock for that capture
// held (flock) while it is acted on, so that two captures that clear one folder at once
// never both act on one journal.
struct Place {
  Folder folder;
  UniqueFd lock;
  bool journals_left = false;  // the capture's hidden files there stay with them
};

// A marker of a set found in its folder, checked, to be acted on.
struct FoundMarker {
  Place* place;
  std::string name;
  Journal marker;
};

// The next capture into a folder clears, for each capture whose lock there it can take,
// what that capture left: each record found there or named by a marker there followed to
// every marker it lists, each marker acted on in its own folder as the record says, each
// record removed once its markers are; then, in every folder where no journal of that
// capture is left, its other hidden files and its lock.
class Clearing {
 public:
  Clearing(const Folder& start, std::string id, std::vector<std::string>& told)
      : start_(start), id_(std::move(id)), prefix_(prefix_of(id_)), told_(told) {}

  void run(const std::vector<std::string>& names) {
    std::optional<Folder> again = open_folder(start_.path);
    if (!again || again->device != start_.device || again->inode != start_.inode) return;
    Place* here = take(std::move(*again), true, names);
    if (here == nullptr) return;
    std::vector<std::pair<FolderMark, std::string>> records;  // each once
    const auto add = [&](FolderMark folder, std::string name) {
      for (const auto& [f, n] : records) {
        if (f.device == folder.device && f.inode == folder.inode && n == name) return;
      }
      records.emplace_back(std::move(folder), std::move(name));
    };
    for (const std::string& name : names) {
      if (!ends_with(name, journal_extension)) continue;
      const std::optional<Journal> j = read_own(*here, name);
      if (!j) continue;
      if (j->record) {
        // A record lies in the folder of its first marker; a copy elsewhere is not obeyed.
        if (j->markers.empty() || !same_folder(j->markers.front().first, here->folder)) {
          left(*here, name, "it was written for " + (j->markers.empty() ? "no folder" : j->markers.front().first.path) +
                                ", and this folder is not that one (moved or copied since?); once its files "
                                "are seen to, remove it by hand");
          continue;
        }
        add(mark_of(here->folder), name);
      } else if (own_folder_is(*j, *here, name)) {
        add(j->record_folder, j->record_name);
        markers_here_.emplace_back(name, *j);
      }
    }
    for (const auto& [folder, name] : records) follow_record(folder, name);
    // Markers whose record could not be followed are named once each (unless another
    // capture is clearing the same set this moment).
    for (const auto& [name, marker] : markers_here_) {
      if (busy_) break;
      if (!present(here->folder.fd.get(), name) || handled(*here, name)) continue;
      left(*here, name, "its record " + joined(marker.record_folder.path, marker.record_name) +
                            " cannot be found or used, so whether its set was decided cannot be told; "
                            "compare " + files_of(marker) + " with the hidden files beside them, then "
                            "remove it by hand");
    }
    for (const auto& place : places_) {
      if (!place->journals_left) remove_the_rest(*place);
    }
  }

 private:
  static FolderMark mark_of(const Folder& folder) { return {folder.path, folder.device, folder.inode}; }
  static std::string path(const Place& place, const std::string& name) {
    return joined(place.folder.path, name);
  }

  void left(Place& place, const std::string& name, const std::string& why) {
    told_.push_back("left " + path(place, name) + " as it is, with the hidden files of its capture: " + why);
    place.journals_left = true;
    handled_.push_back(path(place, name));
  }
  bool handled(const Place& place, const std::string& name) const {
    return std::find(handled_.begin(), handled_.end(), path(place, name)) != handled_.end();
  }

  // The folder taken, with the capture's lock there: nothing when that capture is still
  // running (its lock held), when another capture is clearing it, or when the lock is not
  // this user's (then, in the folder the clearing started in, its journals are named).
  Place* take(Folder folder, bool starting, const std::vector<std::string>& names = {}) {
    for (const auto& place : places_) {
      if (place->folder.device == folder.device && place->folder.inode == folder.inode) return place.get();
    }
    auto place = std::make_unique<Place>();
    place->folder = std::move(folder);
    const int fd = place->folder.fd.get();
    Opened lock = open_own(fd, lock_name_of(id_));
    if (!lock.fd) {
      if (starting) {
        const std::string why = lock.error == ENOENT ? "no capture's lock is beside it"
                                                     : "the lock beside it is not this user's capture's (" +
                                                           lock.why_not + ")";
        for (const std::string& name : names) {
          if (ends_with(name, journal_extension)) left(*place, name, why);
        }
      }
      return nullptr;
    }
    struct stat open_lock {};
    struct stat named_lock {};
    if (flock(lock.fd.get(), LOCK_EX | LOCK_NB) != 0) {
      busy_ = true;
      return nullptr;
    }
    if (fstat(lock.fd.get(), &open_lock) != 0 ||
        fstatat(fd, lock_name_of(id_).c_str(), &named_lock, AT_SYMLINK_NOFOLLOW) != 0 ||
        open_lock.st_ino != named_lock.st_ino) {
      return nullptr;  // running, or cleared by another just now
    }
    place->lock = std::move(lock.fd);
    places_.push_back(std::move(place));
    return places_.back().get();
  }

  // Reads a journal of this capture's in a folder, checked: nothing, with a line told, when
  // it may not be obeyed.
  std::optional<Journal> read_own(Place& place, const std::string& name) {
    const Opened opened = open_own(place.folder.fd.get(), name);
    if (!opened.fd) {
      if (opened.error != ENOENT) left(place, name, opened.why_not);
      return std::nullopt;
    }
    const std::optional<std::string> text = read_whole(opened.fd.get());
    std::optional<Journal> j = text ? parse_journal(*text, id_) : std::nullopt;
    if (!j) left(place, name, "it is not a journal this version of the tool can read");
    return j;
  }

  static bool same_folder(const FolderMark& mark, const Folder& folder) {
    return mark.path == folder.path && mark.device == folder.device && mark.inode == folder.inode;
  }

  // Whether a marker lies in the folder it was written in; if not, it is named and left.
  bool own_folder_is(const Journal& marker, Place& place, const std::string& name) {
    if (same_folder(marker.folder, place.folder)) return true;
    left(place, name, "it was written in " + marker.folder.path +
                          ", and this folder is not that one (moved or copied since?); once its files "
                          "are seen to, remove it by hand");
    return false;
  }

  // A folder a journal names, if it is there and is the one it was.
  static std::optional<Folder> found(const FolderMark& mark) {
    std::optional<Folder> folder = open_folder(mark.path);
    if (!folder || folder->device != mark.device || folder->inode != mark.inode || folder->path != mark.path) {
      return std::nullopt;
    }
    return folder;
  }

  static std::string files_of(const Journal& marker) {
    std::vector<std::string> names;
    for (const Entry& e : marker.entries) names.push_back(e.final_name);
    return listed(names);
  }

  // A record, checked (this user's, this capture's), and each of its markers checked in
  // its own folder (this user's, the record's token, the record's place, its own folder);
  // only when every marker still there may be obeyed is each acted on as the record says.
  // A set of which one journal cannot be obeyed is left whole, so that it is not made a
  // mix of old and new files by halves. The record goes once its markers all have.
  void follow_record(const FolderMark& mark, const std::string& name) {
    std::optional<Folder> folder = found(mark);
    if (!folder) return;  // the markers that name it are named
    Place* place = take(std::move(*folder), false);
    if (place == nullptr) return;
    const Opened opened = open_own(place->folder.fd.get(), name);
    if (!opened.fd) return;
    const std::optional<std::string> text = read_whole(opened.fd.get());
    const std::optional<Journal> record = text ? parse_journal(*text, id_) : std::nullopt;
    if (!record || !record->record) return;
    std::vector<FoundMarker> markers;
    bool whole = true;
    for (const auto& [marker_mark, marker_name] : record->markers) {
      std::optional<FoundMarker> found_marker = check_marker(*record, place->folder, name, marker_mark, marker_name, whole);
      if (found_marker) markers.push_back(std::move(*found_marker));
    }
    if (!whole) {
      place->journals_left = true;
      for (FoundMarker& m : markers) m.place->journals_left = true;
      return;
    }
    bool all_gone = true;
    for (FoundMarker& m : markers) {
      handled_.push_back(path(*m.place, m.name));
      const bool done = record->decided ? go_forward(*m.place, m.marker) : go_back(*m.place, m.marker);
      if (!done) m.place->journals_left = true;
      all_gone = done && finish_journal(*m.place, m.name) && all_gone;
    }
    if (all_gone) {
      finish_journal(*place, name);
    } else {
      place->journals_left = true;
    }
  }

  // One marker of a record, read and checked in its own folder: nothing when it is gone
  // (whole stays true) or cannot be obeyed (whole is set false, and it is named).
  std::optional<FoundMarker> check_marker(const Journal& record, const Folder& record_folder, const std::string& record_name,
                                    const FolderMark& mark, const std::string& name, bool& whole) {
    std::optional<Folder> folder = found(mark);
    if (!folder) {
      told_.push_back("left the journals of a capture that stopped in the middle as they are: the folder " +
                      mark.path + ", where a file of its set went, is not where it was; once the files there "
                      "are seen to, remove its journals by hand");
      whole = false;
      return std::nullopt;
    }
    // Holding the record's folder's lock shows that the capture has ended: a marker gone
    // from its folder is gone for good.
    if (!present(folder->fd.get(), name)) return std::nullopt;
    Place* place = take(std::move(*folder), false);
    if (place == nullptr || handled(*place, name)) {
      whole = false;
      return std::nullopt;
    }
    std::optional<Journal> marker = read_own(*place, name);
    if (!marker) {
      whole = false;
      return std::nullopt;
    }
    if (marker->record || marker->token != record.token || marker->record_name != record_name ||
        !same_folder(marker->record_folder, record_folder)) {
      left(*place, name, "it is not a marker of the record that names it");
      whole = false;
      return std::nullopt;
    }
    if (!own_folder_is(*marker, *place, name)) {
      whole = false;
      return std::nullopt;
    }
    return FoundMarker{place, name, std::move(*marker)};
  }

  // Back: every swap undone, then the new files removed. False, with a line told, when
  // something could not be.
  bool go_back(Place& place, const Journal& marker) {
    const int fd = place.folder.fd.get();
    bool undone = true;
    for (auto e = marker.entries.rbegin(); e != marker.entries.rend(); ++e) {
      const std::string shown = path(place, e->final_name);
      try {
        if (undo(fd, *e)) {
          told_.push_back((e->old ? "put back the old " : "removed the unfinished ") + shown +
                          ", left by a capture that stopped in the middle");
          continue;
        }
        const std::string aside = kept_aside(fd, *e);
        if (aside.empty() || file_id_at(fd, e->final_name) == e->old) continue;
        if (!present(fd, e->final_name)) {
          must(rename_to_free_name(fd, aside, e->final_name));
          told_.push_back("put back the old " + shown + ", left by a capture that stopped in the middle");
          continue;
        }
        told_.push_back("left " + shown + " as it is: it is not the file a capture that stopped in the middle "
                        "put there; the old " + e->final_name + " it replaced is kept as " + path(place, aside));
        undone = false;
      } catch (const Failure& failure) {
        told_.push_back("could not put back " + shown + ", which a capture that stopped in the middle replaced: " +
                        failure.what());
        undone = false;
      }
    }
    if (!undone) return false;
    for (const Entry& e : marker.entries) {
      try {
        remove_new(fd, e);
      } catch (const Failure& failure) {
        told_.push_back("could not remove a hidden file beside " + path(place, e.final_name) + ": " +
                        failure.what());
        return false;
      }
    }
    return true;
  }

  // Forward: the new files that still wait renamed in, the old files kept aside removed.
  bool go_forward(Place& place, const Journal& marker) {
    const int fd = place.folder.fd.get();
    bool finished = true;
    for (const Entry& e : marker.entries) {
      const std::string shown = path(place, e.final_name);
      try {
        if (rename_in(fd, e)) {
          told_.push_back("put the new " + shown + " in place, as a capture that stopped in the middle had decided");
        }
      } catch (const Failure& failure) {
        told_.push_back("could not put the new " + shown +
                        " in place, as a capture that stopped in the middle had decided: " + failure.what());
        finished = false;
      }
      try {
        remove_old(fd, e);
      } catch (const Failure& failure) {
        told_.push_back("could not remove the old " + shown + " kept aside: " + failure.what());
        finished = false;
      }
    }
    return finished;
  }

  // A journal done with, removed, the folder flushed before and after.
  bool finish_journal(Place& place, const std::string& name) {
    const int fd = place.folder.fd.get();
    try {
      flush(fd, place.folder.path);
      if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) throw cannot_remove(path(place, name), errno);
      flush(fd, place.folder.path);
      return true;
    } catch (const Failure& failure) {
      told_.push_back(failure.what());
      place.journals_left = true;
      return false;
    }
  }

  // The capture's other hidden files in a folder: new files never named, or ones a journal
  // has done with. Then its lock, last.
  void remove_the_rest(Place& place) {
    const int fd = place.folder.fd.get();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(place.folder.path, error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix_, 0) != 0) continue;
      struct stat st {};
      if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          st.st_uid != geteuid()) {
        continue;
      }
      if (ends_with(name, journal_extension)) return;  // one that came meanwhile
      if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        told_.push_back("could not remove " + path(place, name) + ", left by a capture that stopped: " +
                        error_text(errno));
        return;
      }
    }
    unlinkat(fd, lock_name_of(id_).c_str(), 0);
    try {
      flush(fd, place.folder.path);
    } catch (const Failure& failure) {
      told_.push_back(failure.what());
    }
  }

  const Folder& start_;
  std::string id_;
  std::string prefix_;
  std::vector<std::string>& told_;
  std::vector<std::unique_ptr<Place>> places_;
  std::vector<std::pair<std::string, Journal>> markers_here_;
  std::vector<std::string> handled_;  // journals acted on or named
  bool busy_ = false;                 // a lock found held
};

// Names a journal of an earlier version of the tool, once, and leaves it: its format
// named files anywhere, and is no longer obeyed.
void tell_earlier_journal(const Folder& folder, const std::string& name, std::vector<std::string>& told) {
  const Opened opened = open_own(folder.fd.get(), name);
  if (!opened.fd) return;
  char head[any_journal_magic.size()] = {};
  if (read(opened.fd.get(), head, sizeof head) != static_cast<ssize_t>(sizeof head) ||
      std::string_view(head, sizeof head) != any_journal_magic) {
    return;
  }
  told.push_back("left " + joined(folder.path, name) +
                 " as it is, with the hidden files of its capture: it was written by an earlier version "
                 "of the tool, whose journals are no longer acted on; once the files beside it are seen "
                 "to, remove it and the .swarmsong- files of its capture by hand");
}

}  // namespace

std::vector<std::string> clear_leftovers(const std::string& folder_path) {
  std::vector<std::string> told;
  std::optional<Folder> folder = open_folder(folder_path);
  if (!folder) return told;
  std::map<std::string, std::vector<std::string>> by_capture;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder_path, error)) {
    const std::string name = entry.path().filename().string();
    if (const std::optional<std::string> id = id_in(name)) {
      if (*id != capture_id()) by_capture[*id].push_back(name);
    } else if (earlier_journal_name(name)) {
      tell_earlier_journal(*folder, name, told);
    }
  }
  for (auto& [id, names] : by_capture) {
    std::sort(names.begin(), names.end());
    Clearing(*folder, id, told).run(names);
  }
  return told;
}

}  // namespace capture
