#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace base::files {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotRegular = "Not a regular file";
// Temporary files are named "." + the file's name + this + six characters
// chosen by mkstemp, so that the clean-up can tell them from the user's files.
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryRandom = 6;
// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

std::string os_error(int code) { return std::strerror(code); }

// Closes the descriptor on every path out of a scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and answers close's own result (0, or -1 with errno set).
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

Status write_fully(int fd, std::string_view content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

// The file a path finally names: symbolic links in its last component are
// followed (a relative target counts from the link's folder) until a name
// that is not a link, existing or not.
Result<fs::path> final_target(const fs::path& path) {
  fs::path at = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info;
    if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return at;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
    ssize_t length = ::readlink(at.c_str(), target.data(), target.size());
    if (length < 0) return fail(os_error(errno));
    target.resize(static_cast<std::size_t>(length));
    fs::path next(target);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return fail(os_error(ELOOP));
}

// A temporary file beside `path`, opened for writing with mode 0600; its name
// is left in `name`.
Result<int> open_temporary(const fs::path& path, std::string& name) {
  fs::path folder = path.parent_path();
  name = ((folder.empty() ? fs::path(".") : folder) /
          ("." + path.filename().string() + std::string(kTemporaryMark) +
           std::string(kTemporaryRandom, 'X')))
             .string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  ::fchmod(fd, 0600);
  return fd;
}

// Writes `content` into a new temporary file beside `path` and flushes it to
// disk; answers the temporary file's name. Nothing is left behind on failure.
Result<std::string> write_temporary(const fs::path& path, std::string_view content) {
  std::string name;
  Descriptor file(TRY(open_temporary(path, name)));
  auto give_up = [&](int code) {
    ::unlink(name.c_str());
    return fail(os_error(code));
  };
  if (auto written = write_fully(file.get(), content); !written) {
    ::unlink(name.c_str());
    return fail(written.error());
  }
  if (::fsync(file.get()) != 0) return give_up(errno);
  if (file.close() != 0) return give_up(errno);
  return name;
}

bool is_temporary_name(std::string_view name) {
  if (name.size() < 2 + kTemporaryMark.size() + kTemporaryRandom || name.front() != '.')
    return false;
  std::string_view tail = name.substr(name.size() - kTemporaryRandom);
  std::string_view mark =
      name.substr(name.size() - kTemporaryRandom - kTemporaryMark.size(), kTemporaryMark.size());
  if (mark != kTemporaryMark) return false;
  for (char c : tail) {
    bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<std::string>> read_if_present(const fs::path& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a pipe waits for a writer that never comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(os_error(errno));
  }
  Descriptor file(fd);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(os_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(kNotRegular);
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit)
    return fail(os_error(EFBIG));
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (got == 0) break;
    // The file may have grown since fstat.
    if (content.size() + static_cast<std::size_t>(got) > limit) return fail(os_error(EFBIG));
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(content));
}

Result<std::string> read_all(const fs::path& path, std::size_t limit) {
  auto content = TRY(read_if_present(path, limit));
  if (!content) return fail(os_error(ENOENT));
  return std::move(*content);
}

Status create_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat info;
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return fail(os_error(ENOTDIR));
      break;
    }
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  }
  return {};
}

Status write_atomic(const fs::path& path, std::string_view content, Parent parent) {
  if (parent == Parent::kCreate) TRY_STATUS(create_folders(path.parent_path()));
  // Renaming over a link would replace the link; the user linked the file
  // to keep it elsewhere (a dotfiles folder), so replace what it leads to.
  fs::path target = TRY(final_target(path));
  std::string temporary = TRY(write_temporary(target, content));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    return fail(os_error(code));
  }
  return {};
}

Status write_new(const fs::path& path, std::string_view content) {
  std::string temporary = TRY(write_temporary(path, content));
  // link() refuses an existing name, where rename() would replace it.
  int linked = ::link(temporary.c_str(), path.c_str());
  int code = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) return fail(os_error(code));
  return {};
}

Status append_whole(int fd, std::string_view content) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return fail(os_error(errno));
  auto written = write_fully(fd, content);
  if (!written && S_ISREG(info.st_mode)) {
    // The part that did land would be a torn record, and whatever is
    // appended next would be read as its continuation.
    if (::ftruncate(fd, info.st_size) != 0)
      return fail(written.error() + " (and the part written could not be taken back: " +
                  os_error(errno) + ")");
  }
  return written;
}

Status append(const fs::path& path, std::string_view content) {
  int fd =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return fail(os_error(errno));
  Descriptor file(fd);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(os_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(kNotRegular);
  if (info.st_size > 0) {
    char last = '\n';
    ssize_t got = ::pread(file.get(), &last, 1, info.st_size - 1);
    if (got < 0) return fail(os_error(errno));
    // An unfinished line keeps its own line; the new ones stay readable.
    if (got == 1 && last != '\n') return append_whole(file.get(), "\n" + std::string(content));
  }
  return append_whole(file.get(), content);
}

Result<FileLock> FileLock::acquire(const fs::path& lock_file, std::chrono::milliseconds patience) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return fail(os_error(errno));
  FileLock lock(fd);
  auto deadline = std::chrono::steady_clock::now() + patience;
  // Polled rather than waited on, so a process that hangs while holding the
  // lock costs a bounded wait, not a frozen caller.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(os_error(errno));
    if (std::chrono::steady_clock::now() >= deadline) return fail("Another process kept it locked");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : descriptor_(other.descriptor_) {
  other.descriptor_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

// Closing the last descriptor of the open file releases the lock.
FileLock::~FileLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::size_t remove_stale_temporaries(const fs::path& folder, std::chrono::seconds age) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return 0;
  std::size_t removed = 0;
  std::time_t now = std::time(nullptr);
  while (struct dirent* entry = ::readdir(listing)) {
    if (!is_temporary_name(entry->d_name)) continue;
    struct stat info;
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || now - info.st_mtime < age.count()) continue;
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return std::filesystem::path(home);
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir == '/')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace base::files
