// One running Tarvik per user: a second start would make a second tray icon
// and a second set of windows, and fight the first for the pointer and the
// sign-in port. The running program holds an exclusive advisory lock (flock)
// on "tarvik/instance.lock" in the user's runtime folder ($XDG_RUNTIME_DIR;
// without one, the user's cache folder, as GLib does). The kernel lets the
// lock go when the process ends, however it ends, so a crash leaves nothing
// stale behind. Called on the main thread at start-up.
#pragma once

#include <filesystem>
#include <optional>

namespace app::instance {

// Where the lock lives: "tarvik" in the runtime folder; nothing when neither
// the runtime folder nor a home folder is known.
std::optional<std::filesystem::path> lock_folder();

enum class Claim { kFirst, kAlreadyRunning };

// Takes the lock in `folder` (created 0700 when missing) and keeps it until
// the process ends; its descriptor is closed in every child. When the lock
// cannot be taken for any reason but another holder (an unwritable folder,
// say), the start goes on as the first, after one line on standard error.
Claim claim(const std::optional<std::filesystem::path>& folder = lock_folder());

}  // namespace app::instance
