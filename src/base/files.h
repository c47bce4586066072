// File helpers for the per-user folder: whole-file reads and atomic writes.
// A write goes to a temporary file in the same folder, is flushed to disk and
// renamed over the old file, so a crash mid-write never leaves a half file.
// Files are created 0600 and folders 0700: settings and history hold the
// user's questions and API keys.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::files {

// The whole content of a file, or the operating system's error text.
Result<std::string> read_all(const std::filesystem::path& path);

// Creates the folder and its missing parents with mode 0700 (existing folders
// are left as they are). Answers the operating system's error text on failure.
Status create_folders(const std::filesystem::path& folder);

// Replaces `path` with `content` atomically (temporary file, fsync, rename),
// mode 0600. Creates the parent folder when `create_parent` says so. Answers
// the operating system's error text on failure; the old file is then intact.
enum class Parent { kCreate, kMustExist };
Status write_atomic(const std::filesystem::path& path, std::string_view content,
                    Parent parent = Parent::kCreate);

// Appends `content` with a single write to a file opened for appending
// (created 0600 when missing).
Status append(const std::filesystem::path& path, std::string_view content);

}  // namespace base::files
