// A sign-out while the desktop's keyring is gone, against a real
// gnome-keyring on a session bus of the test's own: its daemon is killed before the
// sign-out and started again (unlocked, as at log-in) afterwards. The
// sign-out is said to be owed, a new account (the next start) does not come
// back signed in, and once the keyring answers the stored session is gone.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "base/process.h"
#include "platform/x11/secret_store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keyring daemons of this test desktop's session bus.
std::vector<pid_t> keyring_daemons() {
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
        {.program = "gnome-keyring-daemon", .args = {"--unlock", "--components=secrets"}}, "pw",
        30s);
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

bool gone(pid_t pid) {
  std::string state;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  std::getline(stat, state);
  auto close = state.rfind(')');
  return close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z';
}

TEST(KeyringSignOut, ASignOutWhileTheKeyringIsGoneIsOwedAndNeverUndone) {
  OwnKeyring own;
  ASSERT_TRUE(own.ready())
      << "dbus-daemon and gnome-keyring-daemon are installed by scripts/install-deps";
  ASSERT_TRUE(platform::x11::session_bus_reachable());
  ASSERT_FALSE(keyring_daemons().empty());
  char pattern[] = "/tmp/tarvik-keyring-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  const fs::path marker = folder / "sign-out-pending";
  auto store = platform::x11::secret_service(2s);
  auto start = [&] {
    return std::make_shared<account::Account>(
        account::oauth::Clerk{.base = "http://127.0.0.1:1", .client_id = "tarvik"},
        std::make_shared<account::vault::Credentials>(store), marker);
  };
  auto account = start();
  ASSERT_TRUE(account->keep(account::Session{.refresh_token = "refresh-kept",
                                             .email = "ada@example.org",
                                             .verified_at = account::now_seconds()}));
  ASSERT_TRUE(start()->signed_in());

  for (pid_t daemon : keyring_daemons()) ::kill(daemon, SIGKILL);
  for (pid_t daemon : keyring_daemons()) {
    for (int i = 0; i < 500 && !gone(daemon); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(gone(daemon));
  }

  auto signed_out = account->sign_out();
  ASSERT_FALSE(signed_out.has_value()) << "the removal cannot have reached a dead keyring";
  EXPECT_TRUE(signed_out.error().starts_with(
      "You are signed out here, but your sign-in could not be removed from the keyring ("))
      << signed_out.error();
  EXPECT_FALSE(account->signed_in());
  EXPECT_TRUE(fs::exists(marker));
  // The next start, the keyring still gone: signed out.
  EXPECT_FALSE(start()->signed_in());

  // The keyring comes back as at log-in: unlocked, the item still in it.
  base::process::Spec spec{
      .program = "gnome-keyring-daemon",
      .args = {"--replace", "--unlock", "--components=secrets"},
  };
  auto restarted = base::process::run(spec, "pw", 30s);
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  for (int i = 0; i < 500 && keyring_daemons().empty(); ++i) std::this_thread::sleep_for(10ms);

  Status finished = fail("not tried");
  for (int i = 0; i < 50 && !finished; ++i) {
    finished = account->finish_sign_out();
    if (!finished) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(account->sign_out_owed(), std::nullopt);
  EXPECT_EQ(store->load("session"), Result<std::optional<std::string>>(std::nullopt));
  EXPECT_FALSE(start()->signed_in()) << "never signed in again";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
