// The start-up hook and the window hooks on the headless shell: the tray is
// set up, the welcome window shows when it is due or the user is signed out
// (else the start-up notice) and its marker is recorded; leftovers of an
// interrupted save are removed; a window the window manager closes goes away
// as it does on its own and comes back when asked for.
#include "app/startup.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "../support/http_stub.h"
#include "account/commands.h"
#include "app/window_manager.h"
#include "app_fixture.h"
#include "base/files.h"
#include "base/sync.h"
#include "config/config.h"
#include "control/session.h"
#include "control/state.h"
#include "history/history.h"

namespace {

using app_test::AppFixture;
using StartupTest = AppFixture;
using namespace std::chrono_literals;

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

// A window the window manager closes (Alt+F4, a taskbar's Close) goes away
// as it does on its own, and what the program shows again comes back: the
// overlay is put away as Escape puts it away, Settings and the welcome hide,
// the Act windows stop their task as the bar's Stop does, the start-up
// notice closes. A window of the start found gone is made again when shown.
TEST_F(StartupTest, AWindowTheWindowManagerClosesGoesAwayAsItDoesOnItsOwn) {
  control::ControlState control;
  app_->set_close_handler([&](shell::CloseRequest& request) {
    app::window_manager::on_close_request(*app_, control, request);
  });
  secrets_->put("session",
                account::to_stored(account::Session{
                    .refresh_token = "r", .email = "a@b", .verified_at = account::now_seconds()}));
  const auto& endpoints = base::endpoints::current();
  account::service::install(std::make_shared<account::Account>(
      account::oauth::Clerk{.base = endpoints.identity, .client_id = endpoints.client_id},
      std::make_shared<account::vault::Credentials>(secrets_)));

  struct Case {
    std::string label;
    std::function<void()> show;  // as the user brings it back
    std::vector<std::string> on_close;
  };
  const std::vector<Case> cases = {
      {"overlay",
       [&] { app::window_manager::show_overlay(*app_, 100, 100); },
       {"set_size 440 152", "hide"}},
      {"settings", [&] { app::window_manager::show_settings(*app_); }, {"hide"}},
      {"welcome", [&] { app::window_manager::show_welcome(*app_); }, {"hide"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.show();
    ASSERT_EQ(app_->window(c.label)->is_visible(), Result<bool>(true));
    const std::size_t before = app_->operations(c.label).size();
    app_->request_close(c.label);
    ASSERT_NE(app_->window(c.label), nullptr) << "kept";
    auto operations = app_->operations(c.label);
    EXPECT_EQ(std::vector<std::string>(operations.begin() + before, operations.end()), c.on_close);
    c.show();
    EXPECT_EQ(app_->window(c.label)->is_visible(), Result<bool>(true)) << "back";
  }

  // The Act control bar: the task stops as the bar's Stop stops it, and its
  // own end takes the bar down. Without a task left, the bar closes at once.
  auto session = std::make_shared<control::Session>();
  session->control = std::make_shared<control::state::Control>(3);
  control.replace(session);
  ASSERT_TRUE(app_->create_window({.label = "controlbar", .title = "Tarvik controls"}));
  app_->request_close("controlbar");
  EXPECT_NE(app_->window("controlbar"), nullptr);
  EXPECT_EQ(session->control->phase(), control::state::Phase::Stopped);
  control.clear();
  app_->request_close("controlbar");
  EXPECT_EQ(app_->window("controlbar"), nullptr);

  // The start-up notice closes; it is made anew whenever it is shown.
  ASSERT_TRUE(app_->create_window({.label = "toast", .title = "Tarvik"}));
  app_->request_close("toast");
  EXPECT_EQ(app_->window("toast"), nullptr);

  // A window of the start that is gone all the same (closed before the
  // rule was in place) is made again when the user asks for it.
  app_->set_close_handler(nullptr);
  for (const char* label : {"overlay", "settings", "welcome"}) {
    SCOPED_TRACE(label);
    app_->request_close(label);
    ASSERT_EQ(app_->window(label), nullptr);
  }
  app::window_manager::show_overlay(*app_, 100, 100);
  app::window_manager::show_settings(*app_);
  app::window_manager::show_welcome(*app_);
  for (const char* label : {"overlay", "settings", "welcome"}) {
    SCOPED_TRACE(label);
    ASSERT_NE(app_->window(label), nullptr);
    EXPECT_EQ(app_->window(label)->is_visible(), Result<bool>(true));
    auto operations = app_->operations(label);
    auto made = std::find(operations.begin(), operations.end(), "destroyed");
    ASSERT_NE(made, operations.end());
    EXPECT_EQ(*std::next(made), "created");
  }
}

// The exit while a plain answer streams: the stream stops at once, what the
// user was shown is saved, marked as cut short, through the same end as a
// finished answer, and the exit does not wait out the model. A question
// asked after the exit began is refused.
TEST_F(StartupTest, TheExitStopsAStreamingAnswerAndKeepsWhatWasShown) {
  support::HttpStub model;
  model.on("POST", "/v1/chat/completions",
           [](const support::StubRequest&, support::StubWriter& reply) {
             if (!reply.start_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
             (void)reply.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Half an \"}}]}\n\n");
             (void)reply.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"answer\"}}]}\n\n");
             reply.hold(60s);  // and then nothing, as a slow model
           });
  const auto saved_endpoints = base::endpoints::current();
  auto endpoints = saved_endpoints;
  endpoints.openai = model.base_url();
  base::endpoints::install(endpoints);
  secrets_->put("session",
                account::to_stored(account::Session{
                    .refresh_token = "r", .email = "a@b", .verified_at = account::now_seconds()}));
  account::service::install(std::make_shared<account::Account>(
      account::oauth::Clerk{.base = endpoints.identity, .client_id = endpoints.client_id},
      std::make_shared<account::vault::Credentials>(secrets_)));
  config::AppConfig settings = config::builtin();
  settings.provider = "openai";
  settings.openai_api_key = "sk-test";
  ASSERT_TRUE(config::save_config(settings));

  const std::string question =
      R"({"prompt":"p","model":"m","query":"what was asked","contentType":"text","contextPreview":""})";
  std::string answer;
  std::thread asking([&] { answer = outcome("overlay", "stream_query", question); });
  auto shown = [&] {
    for (const auto& event : app_->events())
      if (event.event == "ai-chunk" && event.payload == "answer") return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!shown() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(shown());

  control::ControlState control;
  const auto exit_began = std::chrono::steady_clock::now();
  EXPECT_TRUE(app::startup::exit_task(*state_, control));
  const auto exit_took = std::chrono::steady_clock::now() - exit_began;
  asking.join();
  EXPECT_LT(exit_took, std::chrono::seconds(5)) << "the model's silence was not waited out";
  EXPECT_EQ(answer, "ERR The answer was cut short because Tarvik closed.");
  EXPECT_EQ(app_->events().back().event, "ai-error");
  EXPECT_EQ(app_->events().back().payload, "The answer was cut short because Tarvik closed.");
  auto entries = history::load_history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().query, "what was asked");
  EXPECT_EQ(entries.front().response,
            "Half an answer\n\nThe answer was cut short because Tarvik closed.");

  EXPECT_EQ(outcome("overlay", "stream_query", question), "ERR Tarvik is closing.");
  base::endpoints::install(saved_endpoints);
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
