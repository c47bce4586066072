// File helpers for the per-user folder: bounded whole-file reads, atomic
// writes, appends, advisory locks shared with other processes, and the
// clean-up of temporary files an interrupted write left behind.
// A write goes to a temporary file in the same folder, is flushed to disk and
// renamed over the old file, so a crash mid-write never leaves a half file.
// Files are created 0600 and folders 0700: settings and history hold the
// user's questions and API keys. Reads open without blocking and accept only
// regular files, so a pipe or a device in a file's place can neither hang the
// caller nor fill its memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::files {

// What the reads below accept when the caller names no limit.
inline constexpr std::size_t kDefaultReadLimit = 16u << 20;

// The user's home folder: $HOME when it is an absolute path, else this
// user's entry in the password database when that is absolute; none when
// neither is. Every place that expands "~" or looks under the home folder
// asks here, so a missing or relative $HOME means the same everywhere.
std::optional<std::filesystem::path> home_folder();

// The whole content of a regular file of at most `limit` bytes, or nothing
// when there is no such file (no entry, or a path component that is not a
// folder). Any other failure is a short reason in the operating system's
// style: its own error text, "Not a regular file" or "File too large".
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& path,
                                                   std::size_t limit = kDefaultReadLimit);

// The same, with a missing file reported as "No such file or directory".
Result<std::string> read_all(const std::filesystem::path& path,
                             std::size_t limit = kDefaultReadLimit);

// Creates the folder and its missing parents with mode 0700 (existing folders
// are left as they are). Answers the operating system's error text on failure.
Status create_folders(const std::filesystem::path& folder);

// Replaces `path` with `content` atomically (temporary file, fsync, rename),
// mode 0600. When `path` is a symbolic link, the file it leads to is replaced
// (the temporary file goes into that file's folder) and the link stays.
// Creates the parent folder of `path` when `parent` says so. Answers the
// operating system's error text on failure; the old file is then intact.
enum class Parent { kCreate, kMustExist };
Status write_atomic(const std::filesystem::path& path, std::string_view content,
                    Parent parent = Parent::kCreate);

// Writes `content` as a new file at `path` (mode 0600) and never replaces
// anything: an existing entry there gives "File exists". The file appears
// whole or not at all. The parent folder must exist.
Status write_new(const std::filesystem::path& path, std::string_view content);

// Appends `content`, one or more whole lines (it ends with a newline), to a
// regular file opened for appending (created 0600 when missing). A pipe or
// device in its place is refused ("Not a regular file") rather than waited
// on. The lines land whole or not at all (see `append_whole`), and a line
// left unfinished before (a crash mid-write) is ended first, so the next
// line is never joined onto it. Callers that share the file hold a lock.
Status append(const std::filesystem::path& path, std::string_view content);

// Writes all of `content` at the end of the regular file open as `fd` (with
// O_APPEND), or none of it: when a write fails part-way (a full disk, a
// quota) the file is cut back to the length it had, so what was there
// before is all that stays. Answers the operating system's error text.
Status append_whole(int fd, std::string_view content);

// How long a change of a shared file waits for another process's change of
// it to end (the lock files of the settings, the history and the audit log).
inline constexpr std::chrono::seconds kLockPatience{5};

// An exclusive advisory lock (flock) on a lock file, held for the life of the
// object. Processes that take the same lock file take turns; threads of one
// process too, since each acquisition opens the file anew.
class FileLock {
 public:
  // Creates the lock file (0600) when missing and waits at most `patience`
  // for the lock. The error is the operating system's text, or "Another
  // process kept it locked" when the wait ran out.
  static Result<FileLock> acquire(const std::filesystem::path& lock_file,
                                  std::chrono::milliseconds patience);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

// Removes the temporary files that `write_atomic` and `write_new` left in
// `folder` when the process died mid-write: only regular files named in their
// pattern and last changed longer than `age` ago, so a write in progress in
// another process is left alone. Answers how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds age);

}  // namespace base::files
