// The commit's parts on the disk, below the commit (commit.hpp, commit.cpp) and the
// clearing of what a stopped capture left (leftovers.cpp), and used by nothing else but
// the file identity it gives them: the names a capture
// gives its files, how a file is told from another, a folder held open, the journals'
// format, and one swap's steps. commit.hpp tells the design.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/process.hpp"

namespace capture {

using common::Failure;
using common::UniqueFd;

// What tells a file from another that took its place at a name, even under the same
// inode number (a name removed and made again gets the number just freed): its inode, its
// type and when it was made (or last changed, where the filesystem keeps no birth time).
struct FileId {
  ino_t inode = 0;
  mode_t type = 0;
  long long made_seconds = 0;
  unsigned made_nanoseconds = 0;
  bool operator==(const FileId&) const = default;
};
// The file at path itself (a link is not followed), if there is one.
std::optional<FileId> file_id(const std::string& path);
// A finished file open as fd, as it stays while it is renamed about: its inode and its
// birth time, or its last write where the filesystem keeps no birth time.
std::optional<FileId> content_id(int fd);

inline constexpr std::size_t token_length = 32;  // hex digits: 128 random bits a set
inline constexpr std::string_view journal_extension = ".journal";
inline constexpr std::string_view any_journal_magic = "swarmsong-capture journal ";
// Journals and locks are readable by their owner alone: a journal's token is what ties a
// marker to its record, and nobody else may learn it.
inline constexpr mode_t private_mode = 0600;

std::string error_text(int error);
// Throws the errno of the call just made, worded only as its own text, unless it succeeded.
void must(bool succeeded);
std::string random_hex(std::size_t digits);

// ---- names

// This capture, among every capture on every machine that shares a folder: its hidden
// names begin ".swarmsong-ID-", its lock in a folder is ".swarmsong-ID.lock".
const std::string& capture_id();
std::string prefix_of(std::string_view id);
std::string lock_name_of(std::string_view id);
// The capture a name belongs to, or nothing for any other name.
std::optional<std::string> id_in(std::string_view name);
// A journal of an earlier version of the tool (".swarmsong-MACHINE-PID-XXXXXX.journal").
bool earlier_journal_name(std::string_view name);
bool ends_with(std::string_view text, std::string_view tail);
// The final name's extension, when it is short and plain, so ffmpeg picks the same format.
std::string kept_extension(const std::string& name);
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);
// A folder as it resolves, so that two names of one folder are one.
std::string resolved(const std::string& folder);
std::string joined(const std::string& folder, const std::string& name);
// The folders as a list for a message: "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& folders);

// ---- files in a folder open as folder_fd; a link is never followed

std::optional<FileId> file_id_at(int folder_fd, const std::string& name);
// Whether a hidden name holds the file id names, by its inode and type.
bool holds(int folder_fd, const std::string& name, const FileId& id);
bool present(int folder_fd, const std::string& name);
bool exchange(int folder_fd, const std::string& a, const std::string& b);
// What a rename or a link says where the filesystem has no such thing.
bool unsupported(int error);
bool links_unsupported(int error);
// Renames without replacing anything; false with errno set when it cannot.
bool rename_to_free_name(int folder_fd, const std::string& from, const std::string& to);

// An open folder, and where it stands: acted on through its descriptor, so that a name
// acted on is always in this folder, wherever its path leads meanwhile.
struct Folder {
  UniqueFd fd;
  std::string path;  // resolved
  dev_t device = 0;
  ino_t inode = 0;
};
std::optional<Folder> open_folder(const std::string& path);
// Flushes the folder's names to the disk; throws Failure naming shown.
void flush(int folder_fd, const std::string& shown);
// Flushes a folder's names (new ones, renames, removals) to the disk; throws Failure
// naming the folder.
void flush_folder(const std::string& folder);

// ---- the journals

// One swap as a journal records it, by plain names in the journal's folder. backup is the
// second name the old file takes where the filesystem cannot exchange.
struct Entry {
  std::string hidden;
  std::string backup;
  std::string final_name;
  FileId new_file;
  std::optional<FileId> old;
};

// Where a journal names a folder: its resolved path, and what it was when written.
struct FolderMark {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

struct Journal {
  bool record = false;
  std::string token;
  // The record's
  bool decided = false;
  std::vector<std::pair<FolderMark, std::string>> markers;  // folder, marker's name
  // A marker's
  FolderMark folder;  // its own
  FolderMark record_folder;
  std::string record_name;
  std::vector<Entry> entries;
};

std::string journal_text(const Journal& j);
// A journal read whole and checked: every name in it is a plain name, every hidden one
// the capture id's. Nothing when it is not one.
std::optional<Journal> parse_journal(const std::string& text, const std::string& id);

// A journal or a lock opened without following a link and without waiting (a FIFO or a
// device at its name): the descriptor, or why it may not be used (only a regular file of
// this user's that nobody else may read or write may).
struct Opened {
  UniqueFd fd;
  std::string why_not;
  int error = 0;
};
Opened open_own(int folder_fd, const std::string& name);
// The text of a journal open as fd, or nothing when it is too long to be one or unreadable.
std::optional<std::string> read_whole(int fd);

Failure cannot_remove(const std::string& journal, int error);
// Removes a journal, the removal flushed. Throws Failure.
void remove_journal(const std::string& path);

// ---- one swap's steps, read from the disk, in the folder open as fd; each throws the
// errno of a call that failed

// Where the old file waits while the new one has its name; "" when nowhere.
std::string kept_aside(int fd, const Entry& e);
// Puts the old file back (or frees a name that was free) where the new one holds the
// name: whether it changed the name.
bool undo(int fd, const Entry& e);
// Removes what a set that went back leaves.
void remove_new(int fd, const Entry& e);
// Removes the old file kept aside for a set that was decided.
void remove_old(int fd, const Entry& e);
// Renames a decided set's new file over its old one where it could not be before:
// whether it did.
bool rename_in(int fd, const Entry& e);

}  // namespace capture
