// The account and notice commands through the real router on the headless
// shell, with stub identity and account servers over real HTTP: what the
// page receives, the "account-changed" event, the windows each command
// touches, and the start-up notice's placement and closing.
#include "account/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../app/app_fixture.h"
#include "account/notice.h"
#include "account_fixture.h"

namespace {

using namespace account_test;
using app_test::AppFixture;
using base::json::Json;

class AccountCommandsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    endpoints_.emplace(identity.base(), server.base_url());
    use_session(std::nullopt);
  }
  void TearDown() override {
    AppFixture::TearDown();
    endpoints_.reset();
  }
  // A fresh account with this stored session (none: signed out).
  void use_session(std::optional<std::string> stored) {
    if (stored) secrets_->put("session", *stored);
    account::service::install(make_account(identity.base(), secrets_, test_clerk("")));
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& event : app_->events()) names.push_back(event.event);
    return names;
  }

  IdentityStub identity;
  support::HttpStub server;
  std::optional<ScopedEndpoints> endpoints_;
};

TEST_F(AccountCommandsTest, StateShowsAStaleSessionAsSignedOut) {
  use_session(stored_session("r", account::now_seconds() - 8 * 86400));
  EXPECT_EQ(outcome("settings", "account_state"),
            R"({"signed_in":false,"email":"","name":"","server":true,"notice":""})");
  use_session(stored_session("r", account::now_seconds()));
  EXPECT_EQ(outcome("welcome", "account_state"),
            R"({"signed_in":true,"email":"ada@example.org","name":"Ada","server":true,"notice":""})");
  EXPECT_EQ(outcome("overlay", "account_state"), "ERR Only the account screens can do this.");
  EXPECT_EQ(outcome("welcome", "app_info"), R"({"version":"0.5.0","os":"linux x86_64"})");
}

TEST_F(AccountCommandsTest, SignInAnnouncesBeforeItAnswersTheStanding) {
  // The browser: follows whatever the app opens.
  std::atomic<bool> done = false;
  std::thread browser([&] {
    while (!done) {
      auto opened = app_->opened_urls();
      if (!opened.empty()) {
        base::http::Request request;
        request.url = opened.back();
        request.follow_redirects = true;
        request.timeout = 5s;
        (void)base::http::fetch(request);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto answer = outcome("welcome", "account_sign_in", R"({"create":false})");
  done = true;
  browser.join();
  const std::string standing =
      R"({"signed_in":true,"email":"ada@example.org","name":"Ada","server":true,"notice":""})";
  EXPECT_EQ(answer, standing);
  ASSERT_EQ(event_names(), std::vector<std::string>{"account-changed"});
  EXPECT_EQ(app_->events()[0].payload, Json::parse(standing));
  EXPECT_EQ(app_->operations("welcome").back(), "focus") << "the welcome window comes to the front";
  EXPECT_EQ(app_->operations("overlay"), std::vector<std::string>{"created"});
  EXPECT_TRUE(account::signed_in());
}

TEST_F(AccountCommandsTest, SignOutRevokesAnnouncesAndShowsTheSignedOutLook) {
  use_session(stored_session("refresh-7", account::now_seconds()));
  (void)app_->window("settings")->show();
  EXPECT_EQ(outcome("settings", "account_sign_out"), "null");
  EXPECT_EQ(identity.revoke_forms().size(), 1u);
  EXPECT_FALSE(secrets_->peek("session"));
  ASSERT_EQ(event_names(), std::vector<std::string>{"account-changed"});
  EXPECT_EQ(app_->events()[0].payload,
            Json::parse(R"({"signed_in":false,"email":"","name":"","server":true,"notice":""})"));
  EXPECT_EQ(app_->operations("settings").back(), "hide");
  EXPECT_THAT(app_->operations("overlay"), testing::Contains("hide"));
  EXPECT_EQ(app_->operations("welcome").back(), "focus");

  // Signed out already: nothing to revoke, still announced.
  EXPECT_EQ(outcome("welcome", "account_sign_out"), "null");
  EXPECT_EQ(identity.revoke_forms().size(), 1u);
  EXPECT_EQ(event_names().size(), 2u);
}

TEST_F(AccountCommandsTest, ChangedForASignedInAccountTouchesNoWindow) {
  use_session(stored_session("r", account::now_seconds()));
  account::commands::changed(*app_, state_->agent_manager);
  EXPECT_EQ(event_names(), std::vector<std::string>{"account-changed"});
  for (const char* label : {"overlay", "settings", "welcome", "main"})
    EXPECT_EQ(app_->operations(label), std::vector<std::string>{"created"}) << label;
}

TEST_F(AccountCommandsTest, FeedbackAndSupportCallTheAccountServer) {
  use_session(stored_session("r", account::now_seconds()));
  std::string support_reply = R"({"url":"https://pay.example.org/s/1"})";
  int support_status = 200;
  server.on("POST", "/api/feedback", [](const auto&, auto& writer) { writer.reply(200, ""); });
  server.on("POST", "/api/billing/support",
            [&](const auto&, auto& writer) { writer.json(support_status, support_reply); });

  EXPECT_EQ(outcome("settings", "account_feedback", R"({"kind":"bug","message":"It broke"})"),
            "null");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"app_version":"0.5.0","kind":"bug","message":"It broke","os":"linux x86_64"})");
  EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer access-2"));
  EXPECT_EQ(requests[0].header("Content-Type"), std::optional<std::string>("application/json"));

  EXPECT_EQ(outcome("settings", "account_support", "{}"), "null");
  EXPECT_EQ(server.requests().back().body, "{}");
  EXPECT_EQ(app_->opened_urls().back(), "https://pay.example.org/s/1");
  EXPECT_EQ(outcome("settings", "account_support", R"({"amountCents":500})"), "null");
  EXPECT_EQ(server.requests().back().body, R"({"amount_cents":500})");

  struct Case {
    int status;
    std::string body;
    std::string outcome;
  };
  const Case cases[] = {
      {200, R"({"url":"http://pay.example.org"})", "ERR No payment page was returned."},
      {200, "", "ERR No payment page was returned."},
      {200, R"({"url":"https://"})", "null"},
      {500, Json{{"error", std::string(300, 'e')}}.dump(), "ERR " + std::string(240, 'e')},
      {404, "<html>not here</html>", "ERR The account server had a problem (error 404)."},
  };
  for (const auto& c : cases) {
    support_status = c.status;
    support_reply = c.body;
    EXPECT_EQ(outcome("welcome", "account_support", "{}"), c.outcome) << c.body;
  }
}

TEST_F(AccountCommandsTest, AccountServerCallsNeedAnAccountAndAServer) {
  auto before = server.requests().size();
  EXPECT_EQ(outcome("settings", "account_feedback", R"({"kind":"idea","message":"m"})"),
            "ERR Sign in to Tarvik first.");
  EXPECT_EQ(server.requests().size(), before);

  use_session(stored_session("r", account::now_seconds()));
  ScopedEndpoints offline(identity.base(), "http://127.0.0.1:1");
  EXPECT_EQ(outcome("settings", "account_feedback", R"({"kind":"idea","message":"m"})"),
            "ERR Could not reach the account server.");
  ScopedEndpoints none(identity.base(), "ftp://example.org");
  EXPECT_EQ(outcome("settings", "account_feedback", R"({"kind":"idea","message":"m"})"),
            "ERR The account server is not set up yet.");
  EXPECT_EQ(outcome("settings", "account_state"),
            R"({"signed_in":true,"email":"ada@example.org","name":"Ada","server":false,"notice":""})");
}

TEST(NoticePosition, TwelvePointsFromTheBottomRightOfThePrimaryDisplay) {
  EXPECT_EQ(notice::position_on(shell::Monitor{.width = 2880, .height = 1800, .scale_factor = 2}).x,
            2136);
  EXPECT_EQ(notice::position_on(shell::Monitor{.width = 2880, .height = 1800, .scale_factor = 2}).y,
            1568);
  auto at = notice::position_on(shell::Monitor{.x = 1920, .width = 1920, .height = 1080});
  EXPECT_EQ(at.x, 1920 + 1548);
  EXPECT_EQ(at.y, 964);
}

TEST_F(AccountCommandsTest, TheNoticeAppearsOnceLoadedAndClosesAfterItsDelay) {
  app_->set_monitors({shell::Monitor{.name = "left", .width = 1280, .height = 1024},
                      shell::Monitor{.name = "primary",
                                     .x = 1280,
                                     .width = 1920,
                                     .height = 1080,
                                     .scale_factor = 1,
                                     .primary = true}});
  shell::on_main(*app_, [&] { notice::show(*app_, 300ms); });
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(app_->operations("toast"), std::vector<std::string>{"created"})
      << "nothing happens before the page has loaded";
  ASSERT_TRUE(app_->finish_page_load("toast"));
  EXPECT_EQ(app_->operations("toast"),
            (std::vector<std::string>{"created", "set_position 2828 964", "show"}));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (app_->operations("toast").back() != "close" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(app_->operations("toast").back(), "close");

  EXPECT_EQ(outcome("settings", "notice_close"), "null");
  EXPECT_EQ(outcome("overlay", "update_status"), "ERR Only the notice and Settings can do this.");
  auto toast_operations = app_->operations("toast").size();
  EXPECT_EQ(outcome("settings", "update_download"), "null");
  EXPECT_EQ(app_->operations("toast").size(), toast_operations) << "Settings closes no window";
  EXPECT_EQ(app_->opened_urls().size(), 1u);
  EXPECT_EQ(outcome("toast", "notice_close"), "null");
  EXPECT_EQ(app_->operations("toast").back(), "close");
}

}  // namespace
