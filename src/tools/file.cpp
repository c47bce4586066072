// The file tools: read (bounded), list, write or append, and create folders.
// Paths are used exactly as given: no "~" expansion, no trimming; relative
// paths are taken from the current folder.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "providers/text.h"
#include "tools/args.h"
#include "tools/groups.h"
#include "tools/result_keys.h"
#include "tools/safety.h"

namespace tools::file {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

// How many failed reads of a folder in a row end its listing.
constexpr int kListReadRetries = 3;

std::string system_error(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// Closes a descriptor when it goes.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Why a walk to a folder stopped: the system's error code, a link found
// where a folder was, or a folder that is not the one the question saw.
struct WalkFailure {
  int code = 0;
  bool link = false;
  bool changed = false;
};

// A folder on the way that must still be the one the question saw.
struct ExpectedFolder {
  fs::path path;
  SeenFile seen;
};

// The folder an approval names, when the question saw one there.
std::optional<ExpectedFolder> expected_folder(const std::optional<WriteApproval>& target) {
  if (!target || target->folder.empty() || !target->folder_seen || !target->folder_seen->exists)
    return std::nullopt;
  return ExpectedFolder{fs::path(target->folder).lexically_normal(), *target->folder_seen};
}

// The reason given when a link stands where the walk expected a folder or the
// file: the place the user approved can no longer be reached as it was.
constexpr std::string_view kLinkOnTheWay = "a link now stands on the way to it";

// Why a write found something other than what the question saw.
constexpr std::string_view kNotARegularFile = "it is not a regular file";
constexpr std::string_view kChanged = "it is no longer the file the question named";
constexpr std::string_view kFolderChanged =
    "a folder on its way is no longer the one the question named";

// Whether the entry `name` in the folder `at` is a symbolic link.
bool is_link(int at, const char* name) {
  struct stat info {};
  return ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Opens the folder `folder` from "/", one component at a time relative to
// the one before, and none of them through a link: a folder swapped for a
// link at any depth, before or during the walk, stops it. With
// `create_missing`, folders that do not exist are made (rwxrwxrwx before the
// umask) and opened the same way. Descriptors are O_PATH ones, so folders the
// user may only search (not list) are passed as a plain lookup passes them.
std::expected<Descriptor, WalkFailure> open_folder_without_links(
    const fs::path& folder, bool create_missing,
    const std::optional<ExpectedFolder>& expected = std::nullopt) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Descriptor current{::open("/", kFlags)};
  if (current.fd < 0) return std::unexpected(WalkFailure{errno});
  fs::path walked = "/";
  // The folder the question saw is checked where the walk reaches it, by
  // what it is: a bind mount or another folder put at its path is not it.
  auto still_seen = [&]() -> bool {
    if (!expected || walked != expected->path) return true;
    struct stat info {};
    return ::fstat(current.fd, &info) == 0 &&
           static_cast<std::uint64_t>(info.st_dev) == expected->seen.device &&
           static_cast<std::uint64_t>(info.st_ino) == expected->seen.inode;
  };
  if (!still_seen()) return std::unexpected(WalkFailure{.changed = true});
  for (const fs::path& part : folder.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    Descriptor next{::openat(current.fd, name.c_str(), kFlags)};
    if (next.fd < 0 && errno == ENOENT && create_missing) {
      if (::mkdirat(current.fd, name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(WalkFailure{errno});
      next = Descriptor{::openat(current.fd, name.c_str(), kFlags)};
    }
    if (next.fd < 0) {
      const int code = errno;
      if ((code == ENOTDIR || code == ELOOP) && is_link(current.fd, name.c_str()))
        return std::unexpected(WalkFailure{code, true});
      return std::unexpected(WalkFailure{code});
    }
    current = std::move(next);
    walked /= name;
    if (!still_seen()) return std::unexpected(WalkFailure{.changed = true});
  }
  return current;
}

// The absolute place a write or a new folder goes: the approved target when
// there is one, else where the path's links lead now, else the path itself.
fs::path place_for(const std::string& path, const std::optional<WriteApproval>& target) {
  if (target) return fs::path(target->path);
  if (auto resolved = safety::write_target(fs::path(path))) return *resolved;
  std::error_code error;
  fs::path absolute = fs::absolute(fs::path(path), error);
  return error ? fs::path(path) : absolute;
}

// A UTF-8 check fed piece by piece: a character split between two pieces is
// held back until the rest arrives.
class Utf8Check {
 public:
  bool feed(std::string_view piece) {
    pending_.append(piece);
    std::string_view rest = pending_;
    while (!rest.empty()) {
      std::string_view before = rest;
      if (base::text::next_code_point(rest)) continue;
      // Not a whole character: fine only when it may still be completed.
      if (before.size() >= 4 || !could_continue(before)) return false;
      pending_ = std::string(before);
      return true;
    }
    pending_.clear();
    return true;
  }
  bool finished() const { return pending_.empty(); }

 private:
  // Whether `start` (shorter than its character) begins a valid UTF-8
  // sequence that more bytes could complete.
  static bool could_continue(std::string_view start) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(start[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF)
      length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
      length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
      length = 4;
    else
      return false;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    if (start.size() >= length) return false;
    for (std::size_t i = 1; i < start.size(); ++i) {
      if (i == 1 && (byte(i) < low || byte(i) > high)) return false;
      if ((byte(i) & 0xC0) != 0x80) return false;
    }
    return true;
  }
  std::string pending_;
};

// The longest prefix of valid UTF-8 text of at most `limit` bytes that ends
// on a character boundary.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

ToolResult read_file(const Json& arguments) {
  auto path = args::text(arguments, "path");
  if (!path) return fail("missing path");
  auto cannot = [&](const std::string& why) {
    return fail(fmt::format("Cannot read {}: {}", *path, why));
  };

  // Opened without blocking, so a FIFO in the file's place cannot hang the
  // turn, and read as a regular file only.
  Descriptor file{::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return cannot(system_error(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return cannot(system_error(errno));
  if (S_ISDIR(info.st_mode)) return cannot(system_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return cannot("Not a regular file");

  // Keep what the result shows (plus a character's worth, to cut cleanly),
  // count the rest without holding it.
  std::string kept;
  std::size_t total = 0;
  Utf8Check check;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return cannot(system_error(errno));
    if (got == 0) break;
    std::string_view piece(buffer, static_cast<std::size_t>(got));
    if (!check.feed(piece)) return cannot("stream did not contain valid UTF-8");
    total += piece.size();
    if (kept.size() < kKeptBytes + 4)
      kept.append(piece.substr(0, std::min(piece.size(), kKeptBytes + 4 - kept.size())));
  }
  if (!check.finished()) return cannot("stream did not contain valid UTF-8");

  std::string content;
  if (total > kKeptBytes)
    content = fmt::format("{}... [truncated, {} chars total]", cut(kept, kKeptBytes), total);
  else
    content = std::move(kept);
  return Json{{result_keys::kContent, std::move(content)}, {result_keys::kPath, *path}};
}

ToolResult list_dir(const Json& arguments) {
  auto path = args::text(arguments, "path");
  if (!path) return fail("missing path");
  // The catalogue offers a glob pattern; unheeded, every entry would come
  // back as though it matched.
  const std::string pattern = args::text(arguments, "pattern").value_or("");
  // Without blocking, so a FIFO in the folder's place cannot hang the turn.
  Descriptor folder{::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)};
  if (folder.fd < 0)
    return fail(fmt::format("Cannot list {}: {}", *path, system_error(errno)));
  DIR* stream = ::fdopendir(folder.fd);
  if (stream == nullptr)
    return fail(fmt::format("Cannot list {}: {}", *path, system_error(errno)));
  folder.fd = -1;  // the stream owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> closing(stream, ::closedir);

  Json entries = Json::array();
  std::size_t count = 0;
  // A read that fails (a network or FUSE folder, a process gone from /proc)
  // does not end the listing: it is tried again and what comes after it is
  // kept. A folder that keeps failing ends it after a few tries in a row.
  int failures_in_a_row = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno == 0 || ++failures_in_a_row > kListReadRetries) break;
      continue;
    }
    failures_in_a_row = 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!pattern.empty() && ::fnmatch(pattern.c_str(), entry->d_name, 0) != 0) continue;
    // Every entry is counted; only the first few thousand are kept, since
    // the model is shown no more than a page of them.
    if (++count > kListedEntries) continue;
    // The entry's own type: a link to a folder is not a folder here.
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_dir = ::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(info.st_mode);
    }
    entries.push_back({{result_keys::kName, providers::text::valid_utf8(name)},
                       {result_keys::kIsDir, is_dir}});
  }
  if (!pattern.empty() && count == 0)
    return fail(fmt::format("Nothing in {} matches \"{}\".", *path, pattern));
  return Json{{result_keys::kEntries, std::move(entries)}, {result_keys::kCount, count}};
}

ToolResult write_file(const Json& arguments, const std::optional<WriteApproval>& target) {
  auto path = args::text(arguments, "path");
  if (!path) return fail("missing path");
  auto content = args::text(arguments, "content");
  if (!content) return fail("missing content");
  const std::string mode = args::text(arguments, "mode").value_or("overwrite");
  const bool append = mode == "append";
  const char* verb = append ? "Cannot open" : "Cannot write";
  auto cannot_open = [&](int code) {
    return fail(fmt::format("{} {}: {}", verb, *path, system_error(code)));
  };
  auto nothing_written = [&](std::string_view why) {
    return fail(fmt::format("{} {}: {}, so nothing was written", verb, *path, why));
  };

  // The file the question named, reached from "/" through no link at all: a
  // link put in its place, or in the place of any folder above it, while the
  // user was deciding cannot send the content elsewhere.
  const fs::path file_path = place_for(*path, target);
  auto refused = [&](const WalkFailure& failure) {
    if (failure.changed) return nothing_written(kFolderChanged);
    if (!failure.link) return cannot_open(failure.code);
    return nothing_written(kLinkOnTheWay);
  };
  auto folder = open_folder_without_links(file_path.parent_path(), false, expected_folder(target));
  if (!folder) return refused(folder.error());
  const std::string name = file_path.filename().native();

  // What the question saw there decides what may be written: that same
  // regular file, by as many names (a hard link to another file swapped in
  // meanwhile is another file), or, where it saw none, only a file this
  // write makes itself.
  SeenFile seen;
  if (target && target->seen) {
    seen = *target->seen;
  } else {
    struct stat now {};
    if (::fstatat(folder->fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(now.st_mode)) return nothing_written(kLinkOnTheWay);
      seen = SeenFile::of(now);
    }
  }
  // Never opened when already known to be no regular file: opening a
  // device can act on it.
  struct stat before {};
  if (::fstatat(folder->fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(before.st_mode) && !S_ISLNK(before.st_mode))
    return nothing_written(kNotARegularFile);

  // Without blocking: a FIFO is refused instead of waited on. The file is
  // emptied only once it is known to be the right one.
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW |
                    (append ? O_APPEND : 0) | (seen.exists ? 0 : O_CREAT | O_EXCL);
  Descriptor file{::openat(folder->fd, name.c_str(), flags, 0666)};
  if (file.fd < 0) {
    const int code = errno;
    if (code == ELOOP && is_link(folder->fd, name.c_str())) return nothing_written(kLinkOnTheWay);
    if (code == ENXIO) return nothing_written(kNotARegularFile);  // a FIFO no one reads
    if (code == EEXIST || (code == ENOENT && seen.exists)) return nothing_written(kChanged);
    return cannot_open(code);
  }
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return cannot_open(errno);
  if (!S_ISREG(opened.st_mode)) return nothing_written(kNotARegularFile);
  if (seen.exists && SeenFile::of(opened) != seen) return nothing_written(kChanged);
  if (!append && seen.exists && ::ftruncate(file.fd, 0) != 0) return cannot_open(errno);
  if (append) {
    // A failed append is taken back whole: the file keeps what it had.
    if (auto added = base::files::append_whole(file.fd, *content); !added)
      return fail(added.error());
    return Json{{result_keys::kWritten, content->size()},
                {result_keys::kPath, *path},
                {result_keys::kMode, mode}};
  }
  std::string_view rest = *content;
  while (!rest.empty()) {
    ssize_t wrote = ::write(file.fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail(fmt::format("Cannot write {}: {}", *path, system_error(errno)));
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return Json{
      {result_keys::kWritten, content->size()}, {result_keys::kPath, *path}, {result_keys::kMode, mode}};
}

ToolResult create_dir(const Json& arguments, const std::optional<WriteApproval>& target) {
  auto path = args::text(arguments, "path");
  if (!path) return fail("missing path");
  // Made and entered one folder at a time from "/", as a write is: a link
  // swapped in for a folder on the way stops it.
  auto made = open_folder_without_links(place_for(*path, target), true, expected_folder(target));
  if (!made) {
    const WalkFailure& failure = made.error();
    if (failure.changed)
      return fail(fmt::format("Cannot create {}: {}, so it was not made", *path, kFolderChanged));
    if (failure.link)
      return fail(fmt::format("Cannot create {}: {}, so it was not made", *path, kLinkOnTheWay));
    return fail(fmt::format("Cannot create {}: {}", *path, system_error(failure.code)));
  }
  return Json{{"created", *path}};
}

}  // namespace tools::file
