// The browser sign-in and sign-out against a stub identity service over real
// HTTP, with a "browser" that follows the authorize redirect back to the
// real loopback listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "account/account.h"
#include "account/listener.h"
#include "account_fixture.h"

namespace account {
namespace {

using namespace account_test;
using testing::ElementsAre;

class SignInTest : public testing::Test {
 protected:
  std::shared_ptr<Account> start() { return make_account(identity.base(), store, test_clerk("")); }
  IdentityStub identity;
  Browser browser;
  std::shared_ptr<platform::fake::MemorySecretStore> store =
      std::make_shared<platform::fake::MemorySecretStore>();
};

TEST_F(SignInTest, CodeFlowWithProofStoresTheSessionAndCachesTheToken) {
  auto account = start();
  auto profile = account->sign_in(false, browser.opener());
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_TRUE(profile->signed_in);
  EXPECT_EQ(profile->email, "ada@example.org");

  ASSERT_EQ(browser.opened().size(), 1u);
  EXPECT_TRUE(
      browser.opened()[0].starts_with(identity.base() + "/oauth/authorize?response_type=code&"));
  Form query = identity.authorize_queries().at(0);
  EXPECT_THAT(names_of(query), ElementsAre("response_type", "client_id", "redirect_uri", "scope",
                                           "state", "code_challenge", "code_challenge_method"));
  EXPECT_EQ(value_of(query, "scope"), "email profile offline_access");
  EXPECT_EQ(value_of(query, "code_challenge_method"), "S256");
  EXPECT_EQ(value_of(query, "code_challenge").size(), 43u);
  EXPECT_TRUE(value_of(query, "redirect_uri").starts_with("http://127.0.0.1:"));
  EXPECT_THAT(value_of(query, "state"), testing::MatchesRegex("[0-9a-f]{64}"));

  Form exchange = identity.token_forms().at(0);
  EXPECT_THAT(names_of(exchange),
              ElementsAre("grant_type", "code", "redirect_uri", "client_id", "code_verifier"));
  EXPECT_THAT(value_of(exchange, "code_verifier"), testing::MatchesRegex("[0-9a-f]{64}"));

  auto stored = from_stored(*store->peek("session"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "refresh-1");
  EXPECT_EQ(stored->name, "Ada");
  EXPECT_EQ(account->token(), Result<std::string>("access-1")) << "cached: no refresh";
  EXPECT_EQ(identity.token_forms().size(), 1u);
}

TEST_F(SignInTest, UserInformationAndTokenReplyProblemsEndWithTheirSentences) {
  struct Case {
    IdentityStub::Answer code_grant;
    IdentityStub::Answer userinfo;
    std::string sentence;
  };
  const IdentityStub::Answer good_grant{
      200, R"({"access_token":"a","refresh_token":"r","expires_in":10})"};
  const IdentityStub::Answer good_user{200, R"({"email":"ada@example.org"})"};
  const Case cases[] = {
      {{200, R"({"access_token":"a"})"},
       good_user,
       "Clerk did not return a lasting sign-in. Allow the offline_access scope."},
      {good_grant, {200, R"({"email":"","name":"Ada"})"}, "Your account has no email address."},
      {good_grant, {200, "not json", "text/plain"}, "Your account could not be read."},
      {good_grant, {500, "oops", "text/plain"}, "Your account could not be read. Try again."},
      {{400, R"({"error":"invalid_grant"})"},
       good_user,
       "Clerk did not accept the sign-in. Try again."},
      {{500, "<html></html>", "text/html"},
       good_user,
       "The sign-in service had a problem. Try again shortly."},
  };
  testing::internal::CaptureStderr();
  for (const auto& test : cases) {
    identity.answer_code_grant(test.code_grant);
    identity.answer_userinfo(test.userinfo);
    auto account = start();
    auto result = account->sign_in(false, browser.opener());
    EXPECT_EQ(error_of(result), test.sentence);
    EXPECT_FALSE(store->peek("session")) << test.sentence;
    EXPECT_EQ(account->token(), Result<std::string>(fail("Sign in to Tarvik first.")));
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "[account] userinfo answered 500 Internal Server Error\n"
            "[account] token request answered 500 Internal Server Error: ?\n");
}

TEST_F(SignInTest, TheNameIsTrimmed) {
  identity.answer_userinfo({200, R"({"email":"ada@example.org","name":"  Ada L. \u00a0"})"});
  auto account = start();
  ASSERT_TRUE(account->sign_in(false, browser.opener()));
  EXPECT_EQ(account->current()->name, "Ada L.");
}

TEST_F(SignInTest, SignUpOpensTheSignUpPageTheServiceNames) {
  struct Case {
    std::string location;
    bool sign_up;
  };
  const Case cases[] = {
      {"https://accounts.example.org/sign-in?redirect=x%2Fsign-in", true},
      {"http://accounts.example.org/sign-in", false},
      {"/sign-in", false},
      {"https://accounts.example.org/login", false},
  };
  for (const auto& test : cases) {
    identity.redirect_authorize_to(test.location);
    Browser away;
    away.stay_away();
    auto clerk = test_clerk(identity.base());
    clerk.return_limit = 100ms;
    auto account = make_account(identity.base(), store, clerk);
    EXPECT_EQ(error_of(account->sign_in(true, away.opener())), "Sign-in took too long. Try again.");
    ASSERT_EQ(away.opened().size(), 1u);
    if (test.sign_up) {
      EXPECT_EQ(away.opened()[0], "https://accounts.example.org/sign-up?redirect=x%2Fsign-in");
    } else {
      EXPECT_TRUE(away.opened()[0].starts_with(identity.base() + "/oauth/authorize?"))
          << test.location;
    }
  }
}

TEST_F(SignInTest, CancelOrANewerSignInEndsAWaitingSignInAndFreesThePort) {
  auto clerk = test_clerk(identity.base());
  clerk.port = 0;
  auto account = make_account(identity.base(), store, clerk);
  Browser away;
  away.stay_away();
  auto waiting =
      std::async(std::launch::async, [&] { return account->sign_in(false, away.opener()); });
  while (away.opened().empty()) std::this_thread::sleep_for(10ms);
  account->cancel_sign_in();
  ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(error_of(waiting.get()), "Sign-in was cancelled.");

  // With nothing running, a cancel is not remembered.
  account->cancel_sign_in();
  auto normal = account->sign_in(false, browser.opener());
  EXPECT_TRUE(normal) << error_of(normal);

  // A newer sign-in on the fixed port ends the older one and binds it.
  auto fixed = test_clerk(identity.base());
  auto probe = oauth::Listener::bind(0);
  fixed.port = *(*probe)->local_port();
  probe->reset();
  auto second_account = make_account(identity.base(), store, fixed);
  Browser slow;
  slow.stay_away();
  auto older =
      std::async(std::launch::async, [&] { return second_account->sign_in(false, slow.opener()); });
  while (slow.opened().empty()) std::this_thread::sleep_for(10ms);
  auto newer = second_account->sign_in(false, browser.opener());
  EXPECT_TRUE(newer) << error_of(newer);
  EXPECT_EQ(error_of(older.get()), "Sign-in was cancelled.");
}

TEST_F(SignInTest, TheOpenersLateVerdictEndsTheWaitOrComesAfterTheBrowserReturned) {
  // The desktop says only after a while that it could not open the page: the
  // sign-in ends with that sentence, long before the return limit, and the
  // port is free again.
  auto clerk = test_clerk(identity.base());
  auto probe = oauth::Listener::bind(0);
  clerk.port = *(*probe)->local_port();
  probe->reset();
  auto account = make_account(identity.base(), store, clerk);
  const std::string sentence =
      "Your browser could not be opened: no application is set up to open it (exit status 3).";
  auto failing = [&](const std::string&) -> Status {
    std::this_thread::sleep_for(200ms);
    return fail(sentence);
  };
  EXPECT_EQ(error_of(account->sign_in(false, failing)), sentence);
  EXPECT_TRUE(oauth::Listener::bind(clerk.port)) << "the port is still taken";

  // A browser that returns while the opener still waits for its verdict (an
  // opener that follows the page itself) is served at once, not after it.
  auto follows_then_answers = [&](const std::string& address) -> Status {
    (void)browser.opener()(address);
    std::this_thread::sleep_for(300ms);
    return {};
  };
  auto profile = account->sign_in(false, follows_then_answers);
  EXPECT_TRUE(profile) << error_of(profile);

  // Cancelled meanwhile, the sign-in says so, whatever the opener says after.
  Browser away;
  away.stay_away();
  std::atomic<bool> asked{false};
  auto cancelled_then_fails = [&](const std::string& address) -> Status {
    (void)away.opener()(address);
    asked = true;
    std::this_thread::sleep_for(300ms);
    return fail(sentence);
  };
  auto waiting =
      std::async(std::launch::async, [&] { return account->sign_in(false, cancelled_then_fails); });
  while (!asked) std::this_thread::sleep_for(10ms);
  account->cancel_sign_in();
  EXPECT_EQ(error_of(waiting.get()), "Sign-in was cancelled.");
}

TEST_F(SignInTest, AnUnreachableIdentityServiceIsNamed) {
  auto account = make_account("http://127.0.0.1:1", store, test_clerk(""));
  // The browser reaches the listener; the code exchange cannot be sent.
  auto opener = [](const std::string& address) -> Status {
    std::string redirect =
        value_of(parse_form(address.substr(address.find('?') + 1)), "redirect_uri");
    std::string state = value_of(parse_form(address.substr(address.find('?') + 1)), "state");
    std::thread([redirect, state] {
      base::http::Request request;
      request.url = redirect + "?state=" + state + "&code=c";
      (void)base::http::fetch(request);
    }).detach();
    return {};
  };
  EXPECT_EQ(error_of(account->sign_in(false, opener)),
            "Could not reach the sign-in service. Check your connection.");
  EXPECT_EQ(error_of(account->sign_in(false,
                                      [](const std::string&) -> Status {
                                        return fail("Your browser could not be opened.");
                                      })),
            "Your browser could not be opened.");
}

TEST_F(SignInTest, ABuildWithoutAnIdentityServiceSaysSoAndOpensNoBrowser) {
  auto account = make_account("https://id.tarvik.invalid", store, test_clerk(""));
  int opened = 0;
  EXPECT_EQ(error_of(account->sign_in(false,
                                      [&](const std::string&) -> Status {
                                        ++opened;
                                        return {};
                                      })),
            "This build has no sign-in service set up: its builder sets one when building "
            "(README, \"Deploying\").");
  EXPECT_EQ(opened, 0);
}

TEST_F(SignInTest, SignOutForgetsAndRevokes) {
  store->put("session", stored_session("refresh-9", now_seconds()));
  auto account = start();
  account->sign_out();
  EXPECT_FALSE(account->current());
  EXPECT_FALSE(store->peek("session"));
  ASSERT_EQ(identity.revoke_forms().size(), 1u);
  EXPECT_EQ(identity.revoke_forms()[0], (Form{{"token", "refresh-9"},
                                              {"token_type_hint", "refresh_token"},
                                              {"client_id", kClientId}}));
  account->sign_out();
  EXPECT_EQ(identity.revoke_forms().size(), 1u) << "signed out: nothing to revoke";

  store->put("session", stored_session("refresh-9", now_seconds()));
  auto offline = make_account("http://127.0.0.1:1", store, test_clerk(""));
  offline->sign_out();
  EXPECT_FALSE(store->peek("session")) << "forgotten even when the revocation fails";
}

}  // namespace
}  // namespace account
