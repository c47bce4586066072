// The account's session store and tokens: the stored form, the freshness
// rule, the vault's failures, the refresh grant against a stub identity
// service over real HTTP, one refresh for concurrent callers, and the
// session keeper's passes.
#include "account/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "account/service.h"
#include "account_fixture.h"
#include "base/files.h"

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
  auto unread = start();
  EXPECT_FALSE(unread->current());
  EXPECT_FALSE(unread->known()) << "not signed out: not known";
  EXPECT_EQ(unread->settle(), Account::Settled::kNothing);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vault] could not read session: no service\n")
      << "said once while the store keeps failing the same way";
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
         EXPECT_EQ(account->settle(), Account::Settled::kNotice);
         EXPECT_EQ(account->settle(), Account::Settled::kNothing) << "nothing owed any more";
         EXPECT_EQ(account->sign_out_owed(), std::nullopt);
       },
       false},
      {"finished by the next start, which never uses what it names",
       [&](std::shared_ptr<Account>& account) {
         account = start();
         EXPECT_TRUE(store->peek("session")) << "still in the store";
         EXPECT_FALSE(account->signed_in());
         EXPECT_TRUE(account->known());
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
         EXPECT_EQ(account->settle(), Account::Settled::kNothing);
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
    EXPECT_THAT(*noted, testing::Not(HasSubstr("\"old\"")));
    EXPECT_THAT(*noted, HasSubstr("\nsession " + oauth::challenge("old") + "\n"))
        << "named by a digest, never the token";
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

// A sign-out owed in one process never undoes a sign-in made after it, in
// that process or another: the marker names the session it signed out, a
// sign-in anywhere takes the marker away, and a retry removes only the
// session it names.
TEST_F(AccountTest, ASignOutOwedNeverUndoesALaterSignIn) {
  const Session later{
      .refresh_token = "later", .email = "bo@example.org", .verified_at = now_seconds()};
  struct Case {
    const char* name;
    // After the owed sign-out of "old" in `first`: what the other process
    // and the store do.
    std::function<void(Account& first, Account& second)> then;
    bool signed_in_after;  // a new start is signed in (with "later")
  };
  const std::vector<Case> cases = {
      {"another process signs in while the removal is owed",
       [&](Account& first, Account& second) {
         ASSERT_TRUE(second.keep(later));
         EXPECT_FALSE(std::filesystem::exists(marker())) << "settled for every process";
         store->fail_removes(std::nullopt);
         EXPECT_EQ(first.settle(), Account::Settled::kNotice);
         EXPECT_EQ(first.sign_out_owed(), std::nullopt);
       },
       true},
      {"another process signs in, the marker stays (it could not be removed)",
       [&](Account& first, Account& second) {
         ASSERT_TRUE(second.keep(later));
         ASSERT_TRUE(base::files::write_atomic(
             marker(), "A sign-out could not remove the stored session.\nsession " +
                           oauth::challenge("old") + "\n"));
         store->fail_removes(std::nullopt);
         EXPECT_TRUE(first.finish_sign_out()) << "what it names is no longer stored";
         EXPECT_FALSE(std::filesystem::exists(marker()));
       },
       true},
      {"this process signs in again after the keyring came back",
       [&](Account& first, Account&) {
         store->fail_removes(std::nullopt);
         ASSERT_TRUE(first.keep(later));
         EXPECT_EQ(first.settle(), Account::Settled::kNothing);
       },
       true},
      {"nobody signs in: the next start removes what was signed out",
       [&](Account&, Account&) { store->fail_removes(std::nullopt); }, false},
      {"the other process renewed the signed-out session while the keyring was gone",
       [&](Account& first, Account& second) {
         store->fail_saves("no service");
         identity.answer_refresh(
             {200, R"({"access_token":"a","refresh_token":"renewed","expires_in":3600})"});
         ASSERT_TRUE(second.refresh());
         store->fail_saves(std::nullopt);
         store->fail_removes(std::nullopt);
         (void)second.settle();
         EXPECT_EQ(second.notice(), std::nullopt) << "the owed write is dropped, not done";
         (void)first.settle();
       },
       false},
      {"a marker of an earlier version owes whatever is stored",
       [&](Account&, Account&) {
         ASSERT_TRUE(base::files::write_atomic(marker(),
                                               "A sign-out could not remove the stored session; it "
                                               "is removed before any is read.\n"));
         store->put("session", to_stored(later));
         store->fail_removes(std::nullopt);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<platform::fake::MemorySecretStore>();
    store->put("session", stored_session("old", now_seconds()));
    auto first = start();
    auto second = start();
    ASSERT_TRUE(first->signed_in());
    store->fail_removes("no service");
    testing::internal::CaptureStderr();
    ASSERT_FALSE(first->sign_out());
    ASSERT_TRUE(std::filesystem::exists(marker()));
    c.then(*first, *second);
    auto next = start();
    testing::internal::GetCapturedStderr();
    if (c.signed_in_after) {
      ASSERT_TRUE(next->signed_in());
      EXPECT_EQ(next->current()->refresh_token, "later");
      EXPECT_EQ(from_stored(*store->peek("session"))->refresh_token, "later");
    } else {
      EXPECT_FALSE(next->signed_in());
      EXPECT_FALSE(store->peek("session"));
    }
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_EQ(next->notice(), std::nullopt);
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

// Against a server that rotates refresh tokens, a refresh whose renewed
// session the store does not take keeps it in memory and uses it; the write
// is owed, said once, and done when the store takes it; and a process whose
// token was rotated by another takes the newer stored session instead of
// signing out. Nobody is ever signed out.
TEST_F(AccountTest, ARenewedSessionIsNeverThrownAwayWhenTheStoreFails) {
  const std::string locked = "Cannot create an item in a locked collection";
  struct Case {
    const char* name;
    std::function<void()> fail;                    // the store goes wrong before the refresh
    std::function<void(const std::string&)> late;  // and may take the write late
  };
  const std::vector<Case> cases = {
      {"locked", [&] { store->fail_saves(locked); }, nullptr},
      {"too slow, but it took the write later",
       [&] {
         store->fail_saves("the secret service did not answer in time (is the keyring locked?)");
       },
       [&](const std::string& renewed) { store->put("session", renewed); }},
      {"gone",
       [&] {
         store->fail_saves("The name is not activatable");
         store->fail_loads("The name is not activatable");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<platform::fake::MemorySecretStore>();
    store->put("session", stored_session("refresh-0", now_seconds()));
    identity.rotate_refresh_tokens("refresh-0");
    auto account = start();
    testing::internal::CaptureStderr();
    c.fail();
    ASSERT_EQ(account->refresh(), Result<std::string>("access-1"));
    EXPECT_EQ(account->current()->refresh_token, "rotated-1") << "the new token is kept in memory";
    EXPECT_TRUE(account->signed_in());
    ASSERT_TRUE(account->notice());
    EXPECT_THAT(*account->notice(),
                HasSubstr("You are signed in, but Tarvik could not keep your renewed sign-in in "
                          "the keyring ("));
    if (c.late) c.late(to_stored(*account->current()));
    // Refreshed again while the store still fails: the rotated token works.
    EXPECT_EQ(account->refresh(), Result<std::string>("access-2"));
    EXPECT_TRUE(account->signed_in());

    // The store comes back: the owed write lands at the next settle.
    store->fail_saves(std::nullopt);
    store->fail_loads(std::nullopt);
    (void)account->settle();
    EXPECT_EQ(account->notice(), std::nullopt);
    ASSERT_TRUE(store->peek("session"));
    EXPECT_EQ(from_stored(*store->peek("session"))->refresh_token, "rotated-2");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("rotated"), std::string::npos) << "no secret in the diagnostics";
    EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 3) << said;

    // A new process starts signed in, and its refresh rotates the token the
    // first one holds; the first then takes the newer stored one.
    auto second = start();
    ASSERT_TRUE(second->signed_in());
    EXPECT_EQ(second->refresh(), Result<std::string>("access-3"));
    EXPECT_EQ(account->refresh(), Result<std::string>("access-4"))
        << "refused for the old token, then granted for the stored one";
    EXPECT_TRUE(account->signed_in());
    EXPECT_EQ(from_stored(*store->peek("session"))->refresh_token, "rotated-4");
    EXPECT_EQ(second->refresh(), Result<std::string>("access-5"));
    EXPECT_TRUE(second->signed_in());
    EXPECT_TRUE(start()->signed_in());
  }
}

// A refusal whose stored session cannot be read removes nothing: the
// session is unknown until the store answers, and then a newer stored one
// is used. A refusal of the stored session itself removes it.
TEST_F(AccountTest, ARefusalNeverRemovesASessionNewerThanTheOneItRefreshed) {
  store->put("session", stored_session("refresh-0", now_seconds()));
  identity.rotate_refresh_tokens("refresh-0");
  auto account = start();
  auto other = start();
  ASSERT_TRUE(other->refresh());  // stores rotated-1; refresh-0 is revoked
  store->fail_loads("the keyring is locked");
  testing::internal::CaptureStderr();
  auto refused = account->refresh();
  ASSERT_FALSE(refused);
  EXPECT_THAT(
      refused.error(),
      HasSubstr("Tarvik could not read your sign-in from the keyring (the keyring is locked)"));
  EXPECT_EQ(from_stored(*store->peek("session"))->refresh_token, "rotated-1") << "not removed";
  EXPECT_FALSE(account->known());
  EXPECT_EQ(account->require_signed_in(), Status(fail(*account->notice())));
  store->fail_loads(std::nullopt);
  EXPECT_TRUE(account->require_signed_in()) << "read again when needed";
  EXPECT_EQ(account->current()->refresh_token, "rotated-1");
  testing::internal::GetCapturedStderr();

  identity.rotate_refresh_tokens("somebody-else");
  EXPECT_EQ(account->refresh(), Result<std::string>(fail("Sign in to Tarvik first.")));
  EXPECT_FALSE(store->peek("session")) << "the refused session itself is removed";
}

// Two processes refresh the same session at once against a rotating
// server: the one refused while the other is still storing its renewal
// takes that renewal instead of removing the session.
TEST_F(AccountTest, ARefusalWhileAnotherProcessStoresItsRenewalTakesThatRenewal) {
  store->put("session", stored_session("refresh-0", now_seconds()));
  identity.rotate_refresh_tokens("refresh-0");
  auto first = start();
  auto second = start();
  store->pause_saves(400ms);
  auto renewing = std::async(std::launch::async, [&] { return first->refresh(); });
  for (int i = 0; i < 1000 && identity.token_forms().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(identity.token_forms().size(), 1u);
  EXPECT_EQ(second->refresh(), Result<std::string>("access-2"));
  EXPECT_EQ(renewing.get(), Result<std::string>("access-1"));
  EXPECT_TRUE(first->signed_in());
  EXPECT_TRUE(second->signed_in());
  EXPECT_EQ(from_stored(*store->peek("session"))->refresh_token, "rotated-2");
}

// A keyring that does not answer at the start is not "signed out": the
// session is read again when it is needed and by the keeper's settle.
TEST_F(AccountTest, AKeyringSlowAtStartIsAskedAgain) {
  store->put("session", stored_session("refresh-0", now_seconds()));
  store->fail_loads("the secret service did not answer in time (is the keyring locked?)");
  testing::internal::CaptureStderr();
  auto account = start();
  EXPECT_FALSE(account->signed_in());
  EXPECT_FALSE(account->known());
  EXPECT_EQ(account->notice(),
            "Tarvik could not read your sign-in from the keyring (the secret service did not "
            "answer in time (is the keyring locked?)), so it does not know yet whether you are "
            "signed in. It asks again by itself; if the keyring is locked, unlock it.");
  int loads = store->loads();
  EXPECT_EQ(account->require_signed_in(), Status(fail(*account->notice())));
  EXPECT_EQ(store->loads(), loads + 1) << "asked again when needed";
  EXPECT_EQ(account->token(), Result<std::string>(fail(*account->notice())));

  store->fail_loads(std::nullopt);
  EXPECT_EQ(account->settle(), Account::Settled::kStanding);
  EXPECT_TRUE(account->signed_in());
  EXPECT_EQ(account->notice(), std::nullopt);
  testing::internal::GetCapturedStderr();

  // Read later (the program's start): nothing is read until asked, and
  // nothing stored is a known "signed out".
  auto later =
      make_account(identity.base(), store, test_clerk(""), marker(), Account::Reading::kLater);
  EXPECT_FALSE(later->known());
  EXPECT_EQ(later->notice(), std::nullopt) << "nothing to say before the first answer";
  auto empty = std::make_shared<platform::fake::MemorySecretStore>();
  auto nobody =
      make_account(identity.base(), empty, test_clerk(""), marker(), Account::Reading::kLater);
  EXPECT_EQ(nobody->settle(), Account::Settled::kStanding);
  EXPECT_TRUE(nobody->known());
  EXPECT_EQ(nobody->require_signed_in(), Status(fail("Sign in to Tarvik first.")));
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
