// A session bus and a gnome-keyring of a test's own, started as at log-in
// (unlocked), so a test can lock, stop, kill and restart its keyring daemon
// while tests running beside it keep their sign-ins in the test desktop's
// keyring; and the conditions a keyring meets on users' desktops.
#pragma once

#include <dirent.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace keyring_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The password the test keyring is unlocked with.
inline constexpr const char* kPassword = "pw";

// The keyring daemons of this test desktop's session bus.
inline std::vector<pid_t> keyring_daemons() {
  std::vector<pid_t> found;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) return found;
  const std::string wanted = std::string("DBUS_SESSION_BUS_ADDRESS=") + bus;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string comm;
    std::getline(std::ifstream(fmt::format("/proc/{}/comm", pid)), comm);
    if (comm != "gnome-keyring-d") continue;
    std::ifstream environ(fmt::format("/proc/{}/environ", pid), std::ios::binary);
    for (std::string variable; std::getline(environ, variable, '\0');)
      if (variable == wanted) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// A session bus and a keyring of the test's own, started as at log-in
// (unlocked): the test kills and restarts its keyring daemon, and tests
// running beside it keep their sign-ins in the test desktop's keyring.
class OwnKeyring {
 public:
  OwnKeyring() {
    char pattern[] = "/tmp/tarvik-own-keyring-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    fs::create_directories(folder_ / "runtime");
    fs::permissions(folder_ / "runtime", fs::perms::owner_all);
    fs::create_directories(folder_ / "data");
    ::setenv("XDG_RUNTIME_DIR", (folder_ / "runtime").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    auto bus =
        base::process::run({.program = "dbus-daemon",
                            .args = {"--session", "--fork", "--print-address=1", "--print-pid=1"}},
                           "", 30s);
    if (!bus || !bus->exit.success()) return;
    std::istringstream lines(bus->output);
    std::string address;
    std::getline(lines, address);
    lines >> bus_pid_;
    if (address.empty() || bus_pid_ <= 0) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    auto keyring = base::process::run(
        {.program = "gnome-keyring-daemon", .args = {"--unlock", "--components=secrets"}},
        kPassword, 30s);
    ready_ = keyring && keyring->exit.success();
  }
  ~OwnKeyring() {
    for (pid_t daemon : keyring_daemons()) ::kill(daemon, SIGKILL);
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  bool ready() const { return ready_; }

 private:
  fs::path folder_;
  pid_t bus_pid_ = 0;
  bool ready_ = false;
};

inline bool gone(pid_t pid) {
  std::string state;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  std::getline(stat, state);
  auto close = state.rfind(')');
  return close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z';
}

// Locks the login collection, as the desktop's screen lock or the user does.
inline bool lock_login() {
  auto locked = base::process::run(
      {.program = "gdbus",
       .args = {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                "['/org/freedesktop/secrets/collection/login']"}},
      "", 30s);
  return locked && locked->exit.success();
}

// Unlocks it with its password, as the desktop's unlock dialog does (the
// daemon's own interface, which takes the password through a session).
inline bool unlock_login() {
  GError* error = nullptr;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool unlocked = false;
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
      G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (opened) {
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::strlen(kPassword), 1),
        "text/plain");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    unlocked = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_variant_unref(output);
    g_variant_unref(opened);
  }
  if (error) {
    std::fprintf(stderr, "unlock: %s\n", error->message);
    g_clear_error(&error);
  }
  g_object_unref(bus);
  return unlocked;
}

// Kills every keyring daemon of the test's bus and waits until they are gone.
inline bool kill_daemons() {
  for (pid_t daemon : keyring_daemons()) ::kill(daemon, SIGKILL);
  for (pid_t daemon : keyring_daemons()) {
    for (int i = 0; i < 500 && !gone(daemon); ++i) std::this_thread::sleep_for(10ms);
    if (!gone(daemon)) return false;
  }
  return true;
}

// Starts the daemon again as at log-in (unlocked), replacing any that the
// bus started on demand meanwhile (locked, it has no password).
inline bool restart_daemon() {
  auto restarted = base::process::run({.program = "gnome-keyring-daemon",
                                       .args = {"--replace", "--unlock", "--components=secrets"}},
                                      kPassword, 30s);
  if (!restarted || !restarted->exit.success()) return false;
  for (int i = 0; i < 500 && keyring_daemons().empty(); ++i) std::this_thread::sleep_for(10ms);
  return !keyring_daemons().empty();
}

}  // namespace keyring_test
