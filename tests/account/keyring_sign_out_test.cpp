// A sign-out while the desktop's keyring is gone, against a real
// gnome-keyring on a session bus of the test's own: its daemon is killed before the
// sign-out and started again (unlocked, as at log-in) afterwards. The
// sign-out is said to be owed, a new account (the next start) does not come
// back signed in, and once the keyring answers the stored session is gone.
#include <gtest/gtest.h>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "own_keyring.h"
#include "platform/x11/secret_store.h"

namespace {

using namespace keyring_test;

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
