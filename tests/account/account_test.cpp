// The account's session store and tokens: the stored form, the freshness
// rule, the vault's failures, the refresh grant against a stub identity
// service over real HTTP, one refresh for concurrent callers, and the
// session keeper's passes.
#include "account/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>

#include "account/service.h"
#include "base/files.h"
#include "account_fixture.h"

namespace account {
namespace {

using namespace account_test;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(SessionForm, IsCompactJsonInFieldOrder) {
  EXPECT_EQ(to_stored(Session{.refresh_token = "r", .email = "e@x", .name = "N", .verified_at = 7}),
            R"({"refresh_token":"r","email":"e@x","name":"N","verified_at":7})");
  auto read = from_stored(R"({"verified_at":5,"other":1,"email":"e@x","refresh_token":"r"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "");
  EXPECT_EQ(read->verified_at, 5u);
  for (const char* broken : {"not json", R"({"refresh_token":"r","email":"e@x"})",
                             R"({"refresh_token":"r","email":"e@x","verified_at":-1})",
                             R"({"refresh_token":1,"email":"e@x","verified_at":1})"})
    EXPECT_FALSE(from_stored(broken)) << broken;
}

TEST(Freshness, SevenDaysToTheSecond) {
  const std::uint64_t now = 2'000'000'000;
  EXPECT_TRUE(fresh(Session{.verified_at = now - 604800}, now));
  EXPECT_FALSE(fresh(Session{.verified_at = now - 604801}, now));
  EXPECT_TRUE(fresh(Session{.verified_at = now + 1000}, now));
  EXPECT_TRUE(fresh(Session{.verified_at = 5}, 0)) << "a clock before 1970 counts everything fresh";
}

class AccountTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-account-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::shared_ptr<Account> start() {
    return make_account(identity.base(), store, test_clerk(""), marker());
  }
  std::filesystem::path marker() const { return folder / "sign-out-pending"; }
  std::filesystem::path folder;
  IdentityStub identity;
  std::shared_ptr<platform::fake::MemorySecretStore> store =
      std::make_shared<platform::fake::MemorySecretStore>();
};

TEST_F(AccountTest, StartsFromTheStoredSessionAndAppliesTheFreshnessRule) {
  store->put("session", stored_session("r", now_seconds() - 60));
  auto account = start();
  EXPECT_TRUE(account->signed_in());
  EXPECT_EQ(account->profile().email, "ada@example.org");

  store->put("session", stored_session("r", now_seconds() - 8 * 86400));
  auto stale = start();
  EXPECT_FALSE(stale->signed_in());
  EXPECT_EQ(stale->profile().email, "");
  ASSERT_TRUE(stale->current()) << "a stale session is still there for the refresh";
  EXPECT_EQ(stale->current()->refresh_token, "r");
}

TEST_F(AccountTest, UnreadableOrMissingItemsStartSignedOutSilently) {
  testing::internal::CaptureStderr();
  store->put("session", R"({"refresh_token":"r","email":"e"})");
  EXPECT_FALSE(start()->current());
  auto empty = std::make_shared<platform::fake::MemorySecretStore>();
  auto account = make_account(identity.base(), empty, test_clerk(""), marker());
  EXPECT_FALSE(account->current());
  EXPECT_TRUE(account->forget());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(AccountTest, StoreFailuresAreLoggedOrAnsweredAndKeepThePreviousSession) {
  store->put("session", stored_session("old", now_seconds()));
  auto account = start();
  store->fail_saves("the keyring is locked");
  auto kept = account->keep(Session{.refresh_token = "new", .email = "b@x", .verified_at = 1});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "This computer could not save this securely: the keyring is locked");
  EXPECT_EQ(account->current()->refresh_token, "old");
  EXPECT_EQ(store->peek("session"), stored_session("old", account->current()->verified_at));

  store->fail_loads("no service");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(start()->current());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vault] could not read session: no service\n");
}

// A sign-out the store cannot finish (the keyring gone) is forgotten in
// memory at once, said, and owed: noted in a marker file without the
// secret, tried again until the store takes it, and finished at the next
// start before the session could be read. It never comes back signed in.
TEST_F(AccountTest, ASignOutTheStoreCannotFinishIsSaidAndOwedUntilItIsDone) {
  const std::string owed =
      "You are signed out here, but your sign-in could not be removed from the keyring (no "
      "service). Tarvik removes it as soon as the keyring answers again and will not use it "
      "meanwhile.";
  struct Case {
    const char* name;
    // What happens once the sign-out was owed: the store comes back (or
    // not), and then something reads the account.
    std::function<void(std::shared_ptr<Account>&)> then;
    bool stored_after;  // the old session still in the store at the end
  };
  const std::vector<Case> cases = {
      {"retried in this process when the store is back",
       [&](std::shared_ptr<Account>& account) {
         EXPECT_EQ(account->finish_sign_out(), Status(fail(owed))) << "still gone";
         store->fail_removes(std::nullopt);
         EXPECT_TRUE(service::settle_sign_out(*account));
         EXPECT_FALSE(service::settle_sign_out(*account)) << "nothing owed any more";
         EXPECT_EQ(account->sign_out_owed(), std::nullopt);
       },
       false},
      {"finished by the next start, before any read",
       [&](std::shared_ptr<Account>& account) {
         int loads = store->loads();
         account = start();
         EXPECT_EQ(store->loads(), loads) << "nothing read while the removal is owed";
         EXPECT_FALSE(account->signed_in());
         EXPECT_EQ(account->sign_out_owed(), owed);
         store->fail_removes(std::nullopt);
         account = start();
         EXPECT_EQ(account->sign_out_owed(), std::nullopt);
       },
       false},
      {"settled by a new sign-in, which a retry then leaves alone",
       [&](std::shared_ptr<Account>& account) {
         ASSERT_TRUE(account->keep(Session{.refresh_token = "new",
                                           .email = "bo@example.org",
                                           .verified_at = now_seconds()}));
         store->fail_removes(std::nullopt);
         EXPECT_FALSE(service::settle_sign_out(*account));
         EXPECT_EQ(account->sign_out_owed(), std::nullopt);
         EXPECT_EQ(start()->profile().email, "bo@example.org");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<platform::fake::MemorySecretStore>();
    store->put("session", stored_session("old", now_seconds()));
    auto account = start();
    ASSERT_TRUE(account->signed_in());
    store->fail_removes("no service");
    testing::internal::CaptureStderr();
    EXPECT_EQ(account->sign_out(), Status(fail(owed)));
    EXPECT_FALSE(account->current()) << "forgotten in memory at once";
    EXPECT_EQ(account->sign_out_owed(), owed);
    auto noted = base::files::read_all(marker());
    ASSERT_TRUE(noted) << noted.error();
    EXPECT_THAT(*noted, testing::Not(HasSubstr("old")));
    struct stat info;
    ASSERT_EQ(::stat(marker().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    c.then(account);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(marker()));
    auto next = start();
    if (c.stored_after) {
      EXPECT_EQ(next->current()->refresh_token, "new");
    } else {
      EXPECT_FALSE(next->current()) << "never signed in again";
      EXPECT_FALSE(store->peek("session"));
    }
  }
}

TEST_F(AccountTest, AnOwedRemovalThatCannotBeNotedSaysTheNextStartMayFindItSignedIn) {
  store->put("session", stored_session("old", now_seconds()));
  ASSERT_TRUE(base::files::write_atomic(folder / "file", "x"));
  auto account = make_account(identity.base(), store, test_clerk(""), folder / "file" / "marker");
  store->fail_removes("no service");
  testing::internal::CaptureStderr();
  auto signed_out = account->sign_out();
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[vault] could not remove session: no service\n"));
  ASSERT_FALSE(signed_out);
  EXPECT_THAT(signed_out.error(), HasSubstr("the next start may find it signed in again"));
  EXPECT_FALSE(account->signed_in());
}

TEST_F(AccountTest, RefreshRenewsTheSessionAndCachesTheToken) {
  store->put("session", stored_session("refresh-0", now_seconds() - 8 * 86400));
  auto account = start();
  identity.answer_refresh({200, R"({"access_token":"fresh","expires_in":62})"});
  EXPECT_EQ(account->token(), Result<std::string>("fresh"));
  ASSERT_EQ(identity.token_forms().size(), 1u);
  EXPECT_EQ(identity.token_forms()[0], (Form{{"grant_type", "refresh_token"},
                                             {"refresh_token", "refresh-0"},
                                             {"client_id", kClientId}}));
  EXPECT_TRUE(account->signed_in()) << "a refresh confirms a stale session again";
  auto stored = from_stored(*store->peek("session"));
  EXPECT_EQ(stored->refresh_token, "refresh-0") << "no new refresh token: the old one stays";
  EXPECT_EQ(stored->email, "ada@example.org");
  EXPECT_GE(stored->verified_at, now_seconds() - 1);

  // 62 s left: used as it is. 60 s or less: renewed.
  EXPECT_EQ(account->token(), Result<std::string>("fresh"));
  EXPECT_EQ(identity.token_forms().size(), 1u);
  identity.answer_refresh(
      {200, R"({"access_token":"short","refresh_token":"r2","expires_in":60})"});
  EXPECT_EQ(account->refresh(), Result<std::string>("short"));
  EXPECT_EQ(account->token(), Result<std::string>("short"));
  EXPECT_EQ(identity.token_forms().size(), 3u);
  EXPECT_EQ(account->current()->refresh_token, "r2");
}

TEST_F(AccountTest, ARefusedRefreshForgetsTheSession) {
  store->put("session", stored_session("refresh-0", now_seconds()));
  auto account = start();
  identity.answer_refresh({400, R"({"error":"invalid_grant"})"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(account->token(), Result<std::string>(fail("Sign in to Tarvik first.")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(store->peek("session"));
  EXPECT_FALSE(account->current());
  EXPECT_EQ(account->token(), Result<std::string>(fail("Sign in to Tarvik first.")));
  EXPECT_EQ(identity.token_forms().size(), 1u) << "no session: nothing is sent";
}

TEST_F(AccountTest, TokenEndpointFailuresGiveTheirSentences) {
  store->put("session", stored_session("refresh-0", now_seconds()));
  auto account = start();
  identity.answer_refresh({503, "<html>down</html>", "text/html"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(account->token(),
            Result<std::string>(fail("The sign-in service had a problem. Try again shortly.")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[account] token request answered 503 Service Unavailable: ?\n");

  identity.answer_refresh({302, R"({"error":"moved"})"});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(account->token());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[account] token request answered 302 Found: moved\n");

  identity.answer_refresh({200, R"({"token":"x"})"});
  EXPECT_EQ(account->token(), Result<std::string>(fail("Sign-in gave an unreadable reply.")));
  EXPECT_TRUE(account->current()) << "the session stays after a failure";

  auto unreachable = make_account("http://127.0.0.1:1", store, test_clerk(""));
  EXPECT_EQ(
      unreachable->token(),
      Result<std::string>(fail("Could not reach the sign-in service. Check your connection.")));
}

TEST_F(AccountTest, ConcurrentCallersShareOneRefresh) {
  store->put("session", stored_session("refresh-0", now_seconds()));
  auto account = start();
  identity.pause_token_answers(300ms);
  auto first = std::async(std::launch::async, [&] { return account->token(); });
  auto second = std::async(std::launch::async, [&] { return account->token(); });
  EXPECT_EQ(first.get(), Result<std::string>("access-2"));
  EXPECT_EQ(second.get(), Result<std::string>("access-2"));
  EXPECT_EQ(identity.token_forms().size(), 1u);
}

TEST_F(AccountTest, KeeperPassesSleepAndAnnounceAsTheOutcomeSays) {
  auto nobody = start();
  auto pass = service::keeper_pass(*nobody);
  EXPECT_FALSE(pass.changed);
  EXPECT_EQ(pass.sleep, std::chrono::seconds(43200));
  EXPECT_TRUE(identity.token_forms().empty());

  store->put("session", stored_session("refresh-0", now_seconds()));
  auto account = start();
  identity.answer_refresh({503, "busy", "text/plain"});
  testing::internal::CaptureStderr();
  pass = service::keeper_pass(*account);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(pass.changed);
  EXPECT_EQ(pass.sleep, std::chrono::seconds(900));

  identity.answer_refresh({400, R"({"error":"invalid_grant"})"});
  pass = service::keeper_pass(*account);
  EXPECT_TRUE(pass.changed);
  EXPECT_EQ(pass.sleep, std::chrono::seconds(43200));

  store->put("session", stored_session("refresh-0", now_seconds() - 8 * 86400));
  auto stale = start();
  identity.answer_refresh({200, R"({"access_token":"a"})"});
  pass = service::keeper_pass(*stale);
  EXPECT_TRUE(pass.changed) << "stale to signed in";
}

}  // namespace
}  // namespace account
