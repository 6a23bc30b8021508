// Where the capture's bytes go: files that appear under their final names only when
// complete, and streams written into where they stand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commit.hpp"
#include "common/process.hpp"

struct stat;

namespace capture {

// A file made without a name in its final folder (O_TMPFILE) where the filesystem allows,
// else under a hidden name there (see commit.hpp; it keeps the final name's extension, so
// a program that goes by the extension sees the same one); when ready, an unnamed file is
// given such a hidden name, swapped in at the final name by commit. It is removed
// otherwise. A link at the final name is replaced, never written through. A new file has
// the mode and ACL the kernel gives (umask, the folder's default ACL); a regular file it
// replaces keeps its mode, ACL, user attributes and, where allowed, owner.
class PendingFile {
 public:
  // Unnamed (O_TMPFILE) until ready where the filesystem has such files, so that nothing
  // is left by a run killed outright; or under a hidden name from the start.
  enum class Naming { unnamed_where_possible, hidden_name };
  // Messages name shown_path, the user's name for the file, when it is given.
  explicit PendingFile(std::string final_path, std::string shown_path = "",
                       Naming naming = Naming::unnamed_where_possible);
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const { return fd_.get(); }
  // The hidden name, once it has one ("" while unnamed).
  const std::string& temp_path() const { return temp_path_; }
  // A name this process can open the file by while it is pending: the hidden one, or its
  // descriptor's in /proc (another program must be handed the descriptor itself).
  std::string writer_path() const;
  const std::string& final_path() const { return final_path_; }
  // Flushes the file to the disk and closes it: all it lacks is its name.
  void ready();
  // Throws Failure when the file at the final name can no longer be replaced.
  void check_replaceable() const;
  // Throws Failure when the final name no longer holds what it held at the start (another
  // file, a folder, or nothing where a file was; something where nothing was).
  void check_unchanged() const;
  // Takes found_at_start as the file found at the final name when the capture began, for
  // a file made later than that (a frame, made when it is drawn).
  void expect_old(const std::optional<FileId>& found_at_start);
  // Readies the file and gives it its final name, durably (see commit_files).
  void commit();
  // The swap that gives a ready file its name, for committing it with others; committed
  // says the hidden name is no longer this file's to remove.
  Swap swap() const;
  void committed();

 private:
  std::string final_path_;
  std::string shown_path_;
  std::string temp_path_;
  common::UniqueFd fd_;
  bool ready_ = false;
  std::optional<FileId> old_;  // the file found at the final name at the start
  ino_t new_inode_ = 0;
  FileId new_file_;  // once ready

  // Gives the new file what the regular file old at the final name has that a file keeps
  // when it is replaced; throws Failure naming the file.
  void keep_what_the_old_file_had(const struct stat& old);
};

// Throws Failure "cannot replace SHOWN: why" when the file at path cannot be replaced by
// renaming another over it: it is marked immutable or append-only, or it is another
// user's in a sticky folder. Messages name shown, or path when it is empty.
void check_replaceable(const std::string& path, const std::string& shown = "");

// Commits files all or none: each is made ready, then each final name checked, then
// every file swapped in at once (see swap_in); status 1 leaves every old file as it was,
// unless the message says what the next capture into which folders puts right.
void commit_files(const std::vector<PendingFile*>& files);

// Where one named output goes: a pending file when the name is new or a regular file
// (through a link, the file it stands for); straight into the stream when it is a FIFO,
// a character device or a socket; into the descriptor itself, where it points, when the
// name stands for one of this process's (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a
// link to one). Anything else (a folder, a block device, a link to nothing or to a closed
// descriptor) fails here, before any rendering.
class Output {
 public:
  // A file is given naming, unnamed where possible unless a program must see its extension.
  explicit Output(const std::string& path,
                  PendingFile::Naming naming = PendingFile::Naming::unnamed_where_possible);
  bool is_stream() const { return static_cast<bool>(stream_fd_); }
  int fd() const { return is_stream() ? stream_fd_.get() : file_->fd(); }
  const std::string& path() const { return path_; }
  // The name a program handed the file's descriptor as descriptor n opens it by.
  std::string path_for_child(int n) const;
  // Finishes the output but for its name (flushed and closed); commit gives the name.
  void ready();
  void commit();
  Output(const Output&) = delete;
  friend void commit_together(const std::vector<Output*>& outputs,
                              const std::vector<PendingFile*>& more);
  Output& operator=(const Output&) = delete;

 private:
  std::string path_;
  common::UniqueFd stream_fd_;
  std::optional<PendingFile> file_;
};

// Commits outputs, and more files beside them (the frames), all or none (commit_files);
// the streams among the outputs are closed.
void commit_together(const std::vector<Output*>& outputs, const std::vector<PendingFile*>& more = {});

// An output as the command line names it: the option, and the path ("" for none); a
// folder of outputs (the frames) is marked so.
struct NamedOutput {
  const char* option;
  std::string path;
  bool folder = false;
};

// What a name stands for, for telling whether two outputs are one: what is there already
// is itself, however it is named (links, "..", /dev/stdout); a new name is its place in
// its folder, as the folder resolves.
std::string file_identity(const std::string& path);

// Throws Failure (status 2) when two of the outputs name the same file.
void check_names_distinct(const std::vector<NamedOutput>& outputs);

// Clears what captures that stopped in the middle left where these outputs go (see
// clear_leftovers): in the folder of each file, and in each folder of outputs. Says on
// stderr which old files it put back.
void clear_leftovers_beside(const std::vector<NamedOutput>& outputs);

// The folders a run made for its outputs, outermost first. The run owns it: after a
// failure, remove_empty() removes those still empty (nothing of the capture was kept in
// them, and nobody else put anything there), innermost first.
struct FoldersMade {
  std::vector<std::string> made;
  void remove_empty();
};

// Makes folder dir and any missing above it, noting those made in folders; what names it
// in a failure ("frames", "stems"). Throws Failure.
void make_folder(const std::string& dir, const std::string& what, FoldersMade& folders);

}  // namespace capture
