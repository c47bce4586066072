// Refreshes against a server that rotates refresh tokens while the real
// keyring (a gnome-keyring of the test's own) is locked, stopped for 15 s,
// or killed and started again: the renewed session is used at once, the
// keyring gets it once it is back, and then the same process and a new one
// stay signed in, each refreshing after the other rotated the token.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <string>

#include "account/account.h"
#include "account_fixture.h"
#include "own_keyring.h"
#include "platform/x11/secret_store.h"

namespace {

using namespace keyring_test;
using account_test::IdentityStub;

struct Condition {
  const char* name;
  std::function<bool()> go_wrong;   // before the refresh
  std::function<bool()> come_back;  // after it
};

TEST(KeyringRefresh, ARenewedSessionSurvivesTheKeyringLockedStoppedOrKilled) {
  OwnKeyring own;
  ASSERT_TRUE(own.ready())
      << "dbus-daemon and gnome-keyring-daemon are installed by scripts/install-deps";
  char pattern[] = "/tmp/tarvik-keyring-refresh-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  IdentityStub identity;
  // Calls wait at most 2 s here, so a keyring stopped for 15 s is met by
  // several calls that time out.
  auto store = platform::x11::secret_service(2s);
  auto start = [&] {
    return account_test::make_account(identity.base(), store, account_test::test_clerk(""),
                                      folder / "sign-out-pending");
  };

  std::future<void> thawed;
  const std::vector<Condition> conditions = {
      // The daemon itself sometimes dies as it is unlocked with a prompt still
      // pending (seen on loaded machines); it is then started again unlocked,
      // as a new log-in would, which is the keyring coming back all the same.
      {"locked", [] { return lock_login(); },
       [] {
         if (unlock_login()) return true;
         std::fprintf(stderr, "the keyring daemon: %zu running after the failed unlock\n",
                      keyring_daemons().size());
         return kill_daemons() && restart_daemon();
       }},
      {"stopped for 15 s",
       [&] {
         auto daemons = keyring_daemons();
         for (pid_t daemon : daemons) ::kill(daemon, SIGSTOP);
         thawed = std::async(std::launch::async, [daemons] {
           std::this_thread::sleep_for(15s);
           for (pid_t daemon : daemons) ::kill(daemon, SIGCONT);
         });
         return !daemons.empty();
       },
       [&] {
         thawed.wait();
         return true;
       }},
      {"killed and started again", [] { return kill_daemons(); }, [] { return restart_daemon(); }},
  };
  for (const Condition& condition : conditions) {
    SCOPED_TRACE(condition.name);
    auto signed_in = start();
    ASSERT_TRUE(signed_in->keep(account::Session{.refresh_token = "refresh-0",
                                                 .email = "ada@example.org",
                                                 .verified_at = account::now_seconds()}));
    identity.rotate_refresh_tokens("refresh-0");
    auto account = start();
    ASSERT_TRUE(account->signed_in());

    ASSERT_TRUE(condition.go_wrong());
    auto token = account->refresh();
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_EQ(*token, "access-1");
    EXPECT_TRUE(account->signed_in());
    EXPECT_EQ(account->current()->refresh_token, "rotated-1");
    ASSERT_TRUE(condition.come_back());

    // The keyring answers again: the owed write lands (or had landed late),
    // at the first settle after the keyring came back.
    (void)account->settle();
    EXPECT_EQ(account->notice(), std::nullopt) << account->notice().value_or("");
    auto stored = store->load("session");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ(account::from_stored(**stored)->refresh_token, "rotated-1");

    // A new process starts signed in; each one's refresh rotates the token
    // the other holds, and neither is signed out by it.
    auto second = start();
    ASSERT_TRUE(second->signed_in());
    auto expect_token = [](const Result<std::string>& got, const std::string& wanted) {
      EXPECT_EQ(got.value_or("error: " + (got ? "" : got.error())), wanted);
    };
    expect_token(second->refresh(), "access-2");
    expect_token(account->refresh(), "access-3");
    expect_token(second->refresh(), "access-4");
    EXPECT_TRUE(account->signed_in());
    EXPECT_TRUE(second->signed_in());
    EXPECT_TRUE(start()->signed_in());
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// After the keyring daemon was restarted, the first call of a process that
// spoke to the old one already works: a sign-in that ends then is stored.
TEST(KeyringRefresh, TheFirstCallAfterTheDaemonWasRestartedReachesTheNewOne) {
  OwnKeyring own;
  ASSERT_TRUE(own.ready());
  auto store = platform::x11::secret_service(5s);
  auto before = store->save("probe", "before");
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(kill_daemons());
  ASSERT_TRUE(restart_daemon());
  auto after = store->save("probe", "after");
  EXPECT_TRUE(after) << after.error();
  EXPECT_EQ(store->load("probe"), Result<std::optional<std::string>>("after"));
}

}  // namespace
