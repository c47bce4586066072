// The start-up hook and the window hooks on the headless shell: the tray is
// set up, the welcome window shows when it is due or the user is signed out
// (else the start-up notice) and its marker is recorded; leftovers of an
// interrupted save are removed; a close request only hides the welcome.
#include "app/startup.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "account/commands.h"
#include "app_fixture.h"
#include "base/files.h"
#include "base/sync.h"
#include "config/config.h"

namespace {

using app_test::AppFixture;
using StartupTest = AppFixture;

TEST_F(StartupTest, FirstStartShowsTheWelcomeAndRecordsTheVersion) {
  ASSERT_TRUE(shell::on_main(*app_, [&] { return app::startup::setup_hook(*app_); }));
  EXPECT_EQ(app_->operations("welcome"),
            (std::vector<std::string>{"created", "show", "unminimize", "focus"}));
  EXPECT_EQ(*base::files::read_all(folder() / "welcome_version"), "0.5.0");

  // The tray is live: its Quit item ends the loop with 0.
  app_->click_tray_item("quit");
  EXPECT_EQ(app_->exit_code(), std::optional<int>(0));
}

TEST_F(StartupTest, SignedOutStartShowsTheWelcomeEvenWhenNotDue) {
  ASSERT_TRUE(base::files::write_atomic(folder() / "welcome_version", "0.5.0\n"));
  ASSERT_TRUE(shell::on_main(*app_, [&] { return app::startup::setup_hook(*app_); }));
  EXPECT_EQ(app_->operations("welcome"),
            (std::vector<std::string>{"created", "show", "unminimize", "focus"}));
}

TEST_F(StartupTest, StartRemovesWhatAnInterruptedSaveLeftBehind) {
  const auto leftover = folder() / ".config.json.tmp-Qw3rTy";
  ASSERT_TRUE(
      base::files::write_atomic(leftover, "{\"groq_api_key\": \"half a save\"").has_value());
  std::filesystem::last_write_time(
      leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(shell::on_main(*app_, [&] { return app::startup::setup_hook(*app_); }));
  // The clean-up runs off the main thread: wait for it, bounded.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(leftover) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(folder() / "welcome_version"));
}

TEST_F(StartupTest, SignedInStartShowsTheWelcomeWhenDueElseTheNotice) {
  secrets_->put("session",
                account::to_stored(account::Session{
                    .refresh_token = "r", .email = "a@b", .verified_at = account::now_seconds()}));
  const auto& endpoints = base::endpoints::current();
  account::service::install(std::make_shared<account::Account>(
      account::oauth::Clerk{.base = endpoints.identity, .client_id = endpoints.client_id},
      std::make_shared<account::vault::Credentials>(secrets_)));

  ASSERT_TRUE(shell::on_main(*app_, [&] { return app::startup::setup_hook(*app_); }));
  EXPECT_EQ(app_->operations("welcome").back(), "focus") << "first start of this version";
  EXPECT_EQ(app_->window("toast"), nullptr);

  // The pointer listener of the first start holds that application; it ends
  // before the application does, as at the program's exit.
  app::startup::stop_desktop_sensing();
  app_ = std::make_unique<shell::HeadlessApp>();
  app_->create_windows(shell::configured_windows());
  ASSERT_TRUE(shell::on_main(*app_, [&] { return app::startup::setup_hook(*app_); }));
  EXPECT_EQ(app_->operations("welcome"), (std::vector<std::string>{"created"}));
  EXPECT_EQ(app_->operations("toast"), (std::vector<std::string>{"created"}))
      << "made hidden; placed and shown once its page has loaded";
}

// A keyring that has not answered at the start leaves the user neither
// signed in nor out: no welcome and no notice then. Once it answers
// "nothing stored", the session keeper announces the change, which shows
// the welcome.
TEST_F(StartupTest, AKeyringThatDoesNotAnswerAtTheStartShowsNoWelcomeUntilItSaysSignedOut) {
  ASSERT_TRUE(base::files::write_atomic(folder() / "welcome_version", "0.5.0\n"));
  secrets_->fail_loads("the secret service did not answer in time (is the keyring locked?)");
  const auto& endpoints = base::endpoints::current();
  account::service::install(std::make_shared<account::Account>(
      account::oauth::Clerk{.base = endpoints.identity, .client_id = endpoints.client_id},
      std::make_shared<account::vault::Credentials>(secrets_), std::nullopt,
      account::Account::Reading::kLater));
  ASSERT_TRUE(shell::on_main(*app_, [&] { return app::startup::setup_hook(*app_); }));
  EXPECT_EQ(app_->operations("welcome"), (std::vector<std::string>{"created"}));
  EXPECT_EQ(app_->window("toast"), nullptr);

  secrets_->fail_loads(std::nullopt);
  base::CancelToken stop;
  base::OneShot<bool> announced;
  std::thread keeper(
      [&] { account::service::keep_confirmed([&] { announced.send(true); }, &stop); });
  EXPECT_TRUE(announced.wait_for(std::chrono::seconds(30)));
  stop.cancel();
  keeper.join();
  // What the program's keeper callback does with it.
  shell::on_main(*app_, [&] { account::commands::changed(*app_, nullptr); });
  EXPECT_EQ(app_->operations("welcome"),
            (std::vector<std::string>{"created", "show", "unminimize", "focus"}));
}

TEST_F(StartupTest, ClosingTheWelcomeHidesItAndOtherWindowsClose) {
  app_->set_close_handler(
      [this](shell::CloseRequest& request) { app::startup::on_close_request(*app_, request); });
  app_->request_close("welcome");
  ASSERT_NE(app_->window("welcome"), nullptr);
  EXPECT_EQ(app_->operations("welcome").back(), "hide");

  app_->request_close("settings");
  EXPECT_EQ(app_->window("settings"), nullptr);
}

// A settings file that exists but does not read is said at start, signed
// in or not: the notice carries the sentence, and the file is left as it is.
TEST_F(StartupTest, ADamagedSettingsFileIsSaidAtStart) {
  ASSERT_TRUE(base::files::write_atomic(folder() / "config.json", R"({"provider": "ollama",)"));
  ASSERT_TRUE(shell::on_main(*app_, [&] { return app::startup::setup_hook(*app_); }));
  EXPECT_EQ(app_->operations("welcome").back(), "focus") << "signed out: the welcome too";
  EXPECT_EQ(app_->operations("toast"), (std::vector<std::string>{"created"}));
  EXPECT_EQ(outcome("toast", "notice_problem"),
            R"("The settings file could not be read (it is not valid JSON), so nothing is sent )"
            R"(until it is fixed or the settings are saved again.")");
  EXPECT_EQ(*base::files::read_all(folder() / "config.json"), R"({"provider": "ollama",)");

  // Read again: nothing to say.
  app::startup::stop_desktop_sensing();
  ASSERT_TRUE(config::save_config(config::builtin()));
  app_ = std::make_unique<shell::HeadlessApp>();
  app_->create_windows(shell::configured_windows());
  app_->set_command_handler(app::router::handler(app::router::Context{
      .app = app_.get(), .state = state_, .control = std::make_shared<control::ControlState>()}));
  ASSERT_TRUE(shell::on_main(*app_, [&] { return app::startup::setup_hook(*app_); }));
  EXPECT_EQ(app_->window("toast"), nullptr) << "signed out and no problem: no notice";
}

}  // namespace
