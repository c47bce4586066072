// The instance lock: one descriptor, opened close-on-exec and never closed,
// so the lock lasts exactly as long as this process.
#include "app/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/files.h"
#include "base/log.h"

namespace app::instance {
namespace {

constexpr const char* kLockName = "instance.lock";

// An absolute folder from `variable`, or nothing (relative values are
// ignored, as the XDG Base Directory rules say).
std::optional<std::filesystem::path> absolute_folder(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> lock_folder() {
  if (auto runtime = absolute_folder("XDG_RUNTIME_DIR")) return *runtime / "tarvik";
  if (auto cache = absolute_folder("XDG_CACHE_HOME")) return *cache / "tarvik";
  // The same home the settings live under, so a missing or relative $HOME
  // cannot leave two copies sharing one settings folder unaware of each other.
  if (auto home = base::files::home_folder()) return *home / ".cache" / "tarvik";
  return std::nullopt;
}

Claim claim(const std::optional<std::filesystem::path>& folder) {
  if (!folder) {
    base::log::line("[Tarvik]", "no runtime folder: another running Tarvik cannot be noticed");
    return Claim::kFirst;
  }
  if (auto made = base::files::create_folders(*folder); !made) {
    base::log::line("[Tarvik]", "the folder {} could not be made: {}", folder->string(),
                    made.error());
    return Claim::kFirst;
  }
  std::filesystem::path file = *folder / kLockName;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    base::log::line("[Tarvik]", "the lock {} could not be opened: {}", file.string(),
                    std::strerror(errno));
    return Claim::kFirst;
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return Claim::kFirst;  // held until the process ends
  int reason = errno;
  ::close(fd);
  if (reason == EWOULDBLOCK) return Claim::kAlreadyRunning;
  base::log::line("[Tarvik]", "the lock {} could not be taken: {}", file.string(),
                  std::strerror(reason));
  return Claim::kFirst;
}

}  // namespace app::instance
