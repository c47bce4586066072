// The file tools: read (bounded), list, write or append, and create folders.
// Paths are used exactly as given: no "~" expansion, no trimming; relative
// paths are taken from the current folder.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "providers/text.h"
#include "tools/args.h"
#include "tools/groups.h"

namespace tools::file {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

std::string system_error(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// Closes a descriptor when it goes.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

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
  return Json{{"content", std::move(content)}, {"path", *path}};
}

ToolResult list_dir(const Json& arguments) {
  auto path = args::text(arguments, "path");
  if (!path) return fail("missing path");
  std::error_code error;
  fs::directory_iterator it(fs::path(*path), error);
  if (error) return fail(fmt::format("Cannot list {}: {}", *path, error.message()));
  Json entries = Json::array();
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code type_error;
    // The entry's own type: a link to a folder is not a folder here.
    const bool is_dir = it->symlink_status(type_error).type() == fs::file_type::directory;
    entries.push_back({{"name", providers::text::valid_utf8(it->path().filename().string())},
                       {"is_dir", !type_error && is_dir}});
  }
  const auto count = entries.size();
  return Json{{"entries", std::move(entries)}, {"count", count}};
}

ToolResult write_file(const Json& arguments) {
  auto path = args::text(arguments, "path");
  if (!path) return fail("missing path");
  auto content = args::text(arguments, "content");
  if (!content) return fail("missing content");
  const std::string mode = args::text(arguments, "mode").value_or("overwrite");
  const bool append = mode == "append";

  // Without blocking: a FIFO with no reader is refused instead of waited on.
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
  Descriptor file{::open(path->c_str(), flags, 0666)};
  if (file.fd < 0)
    return fail(fmt::format(fmt::runtime(append ? "Cannot open {}: {}" : "Cannot write {}: {}"),
                            *path, system_error(errno)));
  std::string_view rest = *content;
  while (!rest.empty()) {
    ssize_t wrote = ::write(file.fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      if (append) return fail(system_error(errno));
      return fail(fmt::format("Cannot write {}: {}", *path, system_error(errno)));
    }
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return Json{{"written", content->size()}, {"path", *path}, {"mode", mode}};
}

ToolResult create_dir(const Json& arguments) {
  auto path = args::text(arguments, "path");
  if (!path) return fail("missing path");
  std::error_code error;
  fs::create_directories(fs::path(*path), error);
  if (error) return fail(fmt::format("Cannot create {}: {}", *path, error.message()));
  return Json{{"created", *path}};
}

}  // namespace tools::file
