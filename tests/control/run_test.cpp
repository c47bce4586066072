// The start and the end of an Act-mode task on the headless shell: what
// `control_start` refuses (as the page gets it through the router), the
// countdown that nobody ends, a stop during the countdown, and the clean-up
// after a fault inside the run task, which must also close the task's
// screen-tools server; the window the overlay gives the keyboard back to
// after a task; and a whole task driven by Hermes on a server (a real sshd
// on 127.0.0.1), whose screen-tool calls come back through the ssh reverse
// tunnel to the task's HTTP screen-tools server.
#include "control/run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "agents/manager.h"
#include "app/router.h"
#include "app/state.h"
#include "app/window_manager.h"
#include "base/endpoints.h"
#include "base/files.h"
#include "config/config.h"
#include "control/desktop.h"
#include "control/engine.h"
#include "control/net.h"
#include "control/task.h"
#include "control/windows.h"
#include "control_fixture.h"
#include "history/history.h"
#include "platform/desktop.h"
#include "platform/fake/desk.h"
#include "platform/fake/secret_store.h"
#include "shell/headless.h"
#include "shell/windows.h"
#include "support/acp_agent.h"
#include "support/loopback.h"
#include "support/process_table.h"
#include "support/scoped_environment.h"
#include "support/sshd_fixture.h"

namespace {

using namespace std::chrono_literals;
using base::json::Json;
using control::state::Phase;
using test_support::ScopedEnvironment;

class NoStage final : public control::engine::Stage {
 public:
  void effect(std::string_view, std::int32_t, std::int32_t) override {}
  bool keep_clear(std::int32_t, std::int32_t) override { return false; }
};

// Waits, at most `limit`, until nothing accepts connections on the port.
bool refuses(std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (support::listening(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// This process's `ssh` child and the ports of its reverse tunnel
// ("-R 127.0.0.1:REMOTE:127.0.0.1:LOCAL"), when there is one.
struct Tunnel {
  pid_t pid = 0;
  std::uint16_t remote = 0;
  std::uint16_t local = 0;
};
std::optional<Tunnel> ssh_tunnel() {
  for (const auto& [pid, entry] : test_support::process_table()) {
    if (entry.first != ::getpid() || entry.second != "ssh") continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      unsigned remote = 0, local = 0;
      if (args[i] == "-R" &&
          std::sscanf(args[i + 1].c_str(), "127.0.0.1:%u:127.0.0.1:%u", &remote, &local) == 2)
        return Tunnel{pid, static_cast<std::uint16_t>(remote), static_cast<std::uint16_t>(local)};
    }
  }
  return std::nullopt;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_ = platform::fake::Desk::create();
    desk_->set_displays({{0, 0, 1000, 700, 1.0f}});
    platform::install(desk_->desktop());
    // Signed out, on a store of secrets of the test's own.
    const auto& endpoints = base::endpoints::current();
    account::service::install(std::make_shared<account::Account>(
        account::oauth::Clerk{.base = endpoints.identity, .client_id = endpoints.client_id},
        std::make_shared<account::vault::Credentials>(
            std::make_shared<platform::fake::MemorySecretStore>())));
    app_.create_windows(shell::configured_windows());
    app_.set_command_handler(app::router::handler(app::router::Context{
        .app = &app_, .state = std::make_shared<app::AppState>(), .control = state_}));
    control::ACTIVE.store(false);
  }
  void TearDown() override {
    if (runner_.joinable()) runner_.join();
    control::ACTIVE.store(false);
    platform::install(nullptr);
  }

  std::string outcome(const std::string& window, const std::string& command, const char* args) {
    auto answer = app_.invoke(window, command, Json::parse(args), 20s);
    return answer ? base::json::compact(*answer) : "ERR " + answer.error();
  }

  // A prepared task as `begin` leaves it, without windows or shortcuts.
  std::shared_ptr<control::Session> session() {
    auto made = std::make_shared<control::Session>();
    made->control = std::make_shared<control::state::Control>(0);
    made->desk = std::make_shared<control::desktop::imp::Desktop>();
    made->stage = std::make_shared<control::AppStage>(app_, 0, 0, 1000, 700, 1.0);
    made->engine = std::make_shared<control::engine::Engine>(
        made->control, control::engine::Monitor{0, 0, 1000, 700}, made->desk,
        std::make_shared<NoStage>());
    made->agent_manager = std::make_shared<agents::manager::AgentManager>();
    made->info = {.instruction = "Tidy up", .agent = "Tarvik"};
    return made;
  }
  control::Pending hosted() {
    return control::Pending{.task = {.prompt = "Tidy up"},
                            .driver = control::brain::Managed{.url = "http://127.0.0.1:9/x"}};
  }
  // The same, with the hosted model at `model`'s "/chat/completions".
  control::Pending hosted_at(support::HttpStub& model) {
    control::Pending pending = hosted();
    auto& driver = std::get<control::brain::Managed>(pending.driver);
    driver.url = model.url("/chat/completions");
    driver.token = [] { return Result<std::string>("token"); };
    return pending;
  }

  // Starts the run as `control_start` does once the task is prepared.
  void start(std::shared_ptr<control::Session> task, control::Pending pending,
             control::RunOptions options) {
    control::ACTIVE.store(true);
    state_->replace(task);
    runner_ = std::thread([this, task, pending = std::move(pending), options]() mutable {
      control::run(app_, state_, task, std::move(pending), options);
    });
  }

  // Waits (bounded) for the run to release the slot and the flag.
  bool released() {
    if (runner_.joinable()) runner_.join();
    return state_->current() == nullptr && !control::ACTIVE.load();
  }
  // The same for a run that `control_start` started on a pool thread; a run
  // still going at `limit` is stopped and waited for, since it holds the app.
  bool released_within(std::chrono::milliseconds limit) {
    auto idle = [this] { return state_->current() == nullptr && !control::ACTIVE.load(); };
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!idle() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (idle()) return true;
    (void)outcome("controlbar", "control_stop", "{}");
    while (!idle()) std::this_thread::sleep_for(10ms);
    return false;
  }

  std::vector<std::string> overlay_events() {
    std::vector<std::string> seen;
    for (const auto& emitted : app_.events()) {
      if (emitted.event == "control-state" || emitted.event == "control-pointer") continue;
      seen.push_back((emitted.target.empty() ? "* " : emitted.target + " ") + emitted.event + " " +
                     base::json::compact(emitted.payload));
    }
    return seen;
  }

  std::shared_ptr<platform::fake::Desk> desk_;
  shell::HeadlessApp app_;
  std::shared_ptr<control::ControlState> state_ = std::make_shared<control::ControlState>();
  std::thread runner_;
};

TEST_F(RunTest, StartRefusalsLeaveNothingBehind) {
  {
    // The scripted desk answers the permission probe like any other
    // desktop question.
    desk_->set_access({});
    EXPECT_EQ(outcome("overlay", "control_start", R"({"task":{"prompt":"p"}})"),
              "ERR Act mode needs keyboard and mouse control and screen capture, which this "
              "desktop does not offer.");
    EXPECT_EQ(outcome("overlay", "control_start", R"({"task":{"history":[]}})"),
              "ERR invalid args `task` for command `control_start`: missing field `prompt`")
        << "a malformed task is refused before anything else";
    desk_->set_access({.synthetic_input = true, .screen_capture = false});
    EXPECT_EQ(outcome("overlay", "control_start", R"({"task":{"prompt":"p"}})"),
              "ERR Act mode needs keyboard and mouse control and screen capture, which this "
              "desktop does not offer.");
    desk_->set_access({.synthetic_input = true, .screen_capture = true});
  }
  EXPECT_FALSE(control::ACTIVE.load());
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "the rest needs the test desktop";

  control::ACTIVE.store(true);
  EXPECT_EQ(outcome("overlay", "control_start", R"({"task":{"prompt":"p"}})"),
            "ERR A task is already running.");
  EXPECT_TRUE(control::ACTIVE.load()) << "the running task keeps its claim";
  control::ACTIVE.store(false);

  EXPECT_EQ(outcome("overlay", "control_start", R"({"task":["p",[],null,null,null,null]})"),
            "ERR Sign in to Tarvik first.");
  EXPECT_FALSE(control::ACTIVE.load());
  EXPECT_EQ(state_->current(), nullptr);
  EXPECT_EQ(app_.window("controlbar"), nullptr);
  EXPECT_EQ(app_.window("hud"), nullptr);
  EXPECT_EQ(outcome("controlbar", "control_state", "{}"), "null");
}

TEST_F(RunTest, ACountdownNobodyEndsStopsWithNothingDone) {
  auto task = session();
  start(task, hosted(), {.begin_wait = 200ms});
  ASSERT_TRUE(released());
  auto status = task->control->status();
  EXPECT_EQ(status.phase, Phase::Stopped);
  EXPECT_EQ(status.note, "It was not started, so nothing was done.");
  EXPECT_EQ(overlay_events(),
            (std::vector<std::string>{R"(* ai-chunk "Stopped before it began.")", "* ai-done null",
                                      "overlay control-finished null"}));
}

TEST_F(RunTest, AStopDuringTheCountdownEndsTheTaskAtOnce) {
  auto task = session();
  start(task, hosted(), {});
  // The bar's Stop, as the page sends it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (state_->current() == nullptr && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(outcome("controlbar", "control_stop", "{}"), "null");
  ASSERT_TRUE(released());
  EXPECT_EQ(task->control->phase(), Phase::Stopped);
  EXPECT_EQ(overlay_events(),
            (std::vector<std::string>{R"(* ai-chunk "Stopped before it began.")", "* ai-done null",
                                      "overlay control-finished null"}));
  auto overlay = app_.operations("overlay");
  EXPECT_NE(std::find(overlay.begin(), overlay.end(), "show"), overlay.end())
      << "the overlay comes back";
}

TEST_F(RunTest, AFaultInTheRunTaskReleasesTheSlotAndClosesTheServer) {
  auto task = session();
  task->control->start();
  control::AgentLaunch launch;
  launch.listener = std::move(*control::net::Listener::bind_loopback());
  const std::uint16_t port = launch.listener->port();
  launch.token = control::new_task_token();
  launch.tools.server = "tarvik_00000000";
  launch.spec.name = "Test agent";
  control::Pending pending{.task = {.prompt = "Tidy up"}, .driver = std::move(launch)};
  bool was_listening = false;
  start(task, std::move(pending), {.server_started = [&] {
          was_listening = support::listening(port);
          throw std::runtime_error("a fault inside the task");
        }});
  ASSERT_TRUE(released());
  EXPECT_TRUE(was_listening);
  EXPECT_FALSE(support::listening(port)) << "the server ends with the task";
  EXPECT_EQ(task->control->phase(), Phase::Stopped);
  EXPECT_EQ(overlay_events(),
            (std::vector<std::string>{R"(* ai-error "Computer control stopped unexpectedly.")"}))
      << "no control-finished after a fault";
}

TEST_F(RunTest, TheOverlayComesBackAimedAtTheWindowTheTaskLeftInFront) {
  const std::filesystem::path config =
      std::filesystem::temp_directory_path() / ("tarvik-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(config);
  ScopedEnvironment config_env("XDG_CONFIG_HOME", config.native());
  constexpr std::int64_t kEditor = 11, kBrowser = 12;
  const std::vector<platform::OnScreen> windows{
      window(kEditor, "Gedit", 4242, 0, 0, 500, 700),
      window(kBrowser, "Firefox", 4343, 500, 0, 500, 700)};
  // The task is summoned over the editor; while it runs, the browser comes
  // forward (the model's answer stands for the steps that brought it).
  desk_->set_windows(windows, kEditor);
  control::TARGET.store(kEditor);
  support::HttpStub model;
  model.on("POST", "/chat/completions",
           [&](const support::StubRequest&, support::StubWriter& reply) {
             desk_->set_windows(windows, kBrowser);
             reply.json(200, R"({"choices":[{"message":{"role":"assistant",)"
                             R"("content":"The browser is open."}}]})");
           });
  auto task = session();
  task->control->start();
  start(task, hosted_at(model), {});
  ASSERT_TRUE(released());
  EXPECT_EQ(task->control->phase(), Phase::Done);
  EXPECT_EQ(control::TARGET.load(), kBrowser);

  // Escape on the overlay, which holds the keyboard (a window the scripted
  // desk does not list): the keyboard goes to the browser, not the editor.
  desk_->set_windows(windows, std::nullopt);
  EXPECT_TRUE(app::window_manager::hide_overlay(app_));
  ASSERT_FALSE(desk_->activated().empty());
  EXPECT_EQ(desk_->activated().back(), kBrowser);
  control::TARGET.store(0);
  std::error_code ignored;
  std::filesystem::remove_all(config, ignored);
}

// A task's exchange is in the history by the time its end reaches the
// overlay, whether it ended with its answer or with an error, and a save that
// failed is said in that end (the history left as it was).
TEST_F(RunTest, ATaskIsSavedBeforeItsEndReachesTheOverlay) {
  const std::filesystem::path config =
      std::filesystem::temp_directory_path() / ("tarvik-saved-" + std::to_string(::getpid()));
  ScopedEnvironment config_env("XDG_CONFIG_HOME", config.native());
  struct Case {
    const char* what;
    int status;
    std::optional<std::string> history;  // the file before the task
    std::string closing;                  // the end as the overlay gets it
    std::string saved;                    // the reply first in the history then
  };
  const std::vector<Case> cases = {
      {"an answer", 200, std::nullopt, "* ai-done null", "The page is tidy."},
      {"a refusal", 401, std::nullopt, "* ai-error", "<the error>"},
      {"an answer over a damaged history", 200, "[{",
       R"(* ai-done {"not_saved":"The history file could not be read, so it was left as it is."})",
       ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    std::error_code ignored;
    std::filesystem::remove_all(config, ignored);
    std::filesystem::create_directories(config / "tarvik");
    if (test.history)
      ASSERT_TRUE(base::files::write_atomic(config / "tarvik" / "history.json", *test.history));
    const std::size_t earlier = app_.events().size();
    std::vector<std::string> first_at_close;
    app_.set_event_listener([&](const shell::EmittedEvent& emitted) {
      if (emitted.event != "ai-done" && emitted.event != "ai-error") return;
      auto saved = history::load_history();
      first_at_close.push_back(saved.empty() ? std::string() : saved.front().response);
    });
    support::HttpStub model;
    model.on("POST", "/chat/completions",
             [&](const support::StubRequest&, support::StubWriter& reply) {
               if (test.status != 200) return reply.json(test.status, R"({"error":"no"})");
               reply.json(200, R"({"choices":[{"message":{"role":"assistant",)"
                               R"("content":"The page is tidy."}}]})");
             });
    auto task = session();
    task->control->start();
    start(task, hosted_at(model), {});
    ASSERT_TRUE(released());
    app_.set_event_listener(nullptr);

    std::vector<std::string> closing;
    std::string error;
    const auto events = app_.events();
    for (auto emitted = events.begin() + static_cast<std::ptrdiff_t>(earlier);
         emitted != events.end(); ++emitted) {
      if (emitted->event != "ai-done" && emitted->event != "ai-error") continue;
      closing.push_back("* " + emitted->event +
                        (emitted->event == "ai-done" ? " " + base::json::compact(emitted->payload)
                                                     : std::string()));
      if (emitted->event == "ai-error") error = emitted->payload.get<std::string>();
    }
    EXPECT_EQ(closing, std::vector<std::string>{test.closing});
    std::string expected = test.saved == "<the error>" ? error : test.saved;
    EXPECT_EQ(first_at_close, std::vector<std::string>{expected});
    if (test.history) {
      auto after = base::files::read_all(config / "tarvik" / "history.json");
      EXPECT_EQ(after.value_or("<missing>"), *test.history);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(config, ignored);
}

TEST_F(RunTest, HermesOnAServerWorksTheScreenThroughTheReverseTunnel) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test desktop";
  // The desk as large as the headless app's monitor.
  desk_->set_displays({{0, 0, 1920, 1080, 1.0f}});
  test_support::SshdFixture server;
  ASSERT_TRUE(server.running()) << server.problem();
  std::string user = server.authorize_self();
  std::filesystem::path config = server.folder() / "config";
  std::filesystem::create_directories(config / "tarvik");
  std::ofstream(config / "tarvik/known_hosts") << server.known_hosts_line() << "\n";
  ScopedEnvironment config_env("XDG_CONFIG_HOME", config.native());

  support::TestAgent agent(support::TestAgent::look_and_click_script());
  config::AppConfig settings = config::builtin();
  settings.agent = "hermes";
  settings.agent_folder = server.folder().native();
  settings.hermes_remote = true;
  settings.remote = {.host = "127.0.0.1",
                     .port = server.port(),
                     .user = user,
                     .key_path = server.client_key().native(),
                     .command = agent.stand_in(agent.folder() / "bin", "hermes").native(),
                     .folder = "/srv/tarvik-workspace"};
  ASSERT_TRUE(config::save_config(settings));
  ASSERT_TRUE(account::service::account().keep(
      {.refresh_token = "r", .email = "e@x", .verified_at = account::now_seconds()}));

  // The tunnel as ssh holds it while the agent acts on the desk.
  std::mutex seen_mutex;
  std::optional<Tunnel> tunnel;
  desk_->set_input_hook([&](const std::string&) {
    std::lock_guard lock(seen_mutex);
    if (!tunnel) tunnel = ssh_tunnel();
  });

  ASSERT_EQ(outcome("overlay", "control_start", R"({"task":{"prompt":"Click the field"}})"),
            "null");
  EXPECT_EQ(outcome("controlbar", "control_begin", R"({"all":false})"), "null");
  ASSERT_TRUE(released_within(90s)) << testing::PrintToString(overlay_events());
  desk_->set_input_hook(nullptr);

  std::vector<Json> news;
  for (const Json& message : agent.received())
    if (message.is_object() && message.value("method", "") == "session/new")
      news.push_back(message);
  ASSERT_EQ(news.size(), 1u);
  const Json& entry = news[0]["params"]["mcpServers"].at(0);
  EXPECT_EQ(entry["type"], "http");
  std::uint16_t remote_port = 0;
  std::string url = entry.value("url", "");
  ASSERT_EQ(std::sscanf(url.c_str(), "http://127.0.0.1:%hu/mcp", &remote_port), 1) << url;
  EXPECT_GE(remote_port, 20000);
  EXPECT_LE(remote_port, 59999);
  std::string authorization = entry["headers"].at(0).value("value", "");
  EXPECT_EQ(entry["headers"][0]["name"], "Authorization");
  EXPECT_TRUE(authorization.starts_with("Bearer ") && authorization.size() == 7 + 64)
      << authorization;

  // Name, error, image of each call as the agent got its answer.
  std::vector<std::string> calls;
  for (const Json& call : agent.events("screen-tool"))
    calls.push_back(Json::array({call["name"], call["isError"], call["image"]}).dump());
  EXPECT_EQ(calls,
            (std::vector<std::string>{R"(["screenshot",false,true])", R"(["click",false,true])"}))
      << testing::PrintToString(agent.events("screen-tool-error"));
  // (100, 100) on the 1429x804 screenshot of the 1920x1080 display.
  std::vector<std::string> input = desk_->input_log();
  ASSERT_GE(input.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(input.end() - 3, input.end()),
            (std::vector<std::string>{"move 135 135", "down left", "up left"}));
  EXPECT_EQ(agent.invalid(), std::vector<std::string>{});

  // One closing reply (the words before the tool calls are dropped).
  std::vector<std::string> replies;
  for (const std::string& seen : overlay_events())
    if (seen.starts_with("* ai-") || seen.starts_with("overlay ")) replies.push_back(seen);
  EXPECT_EQ(replies, (std::vector<std::string>{R"(* ai-chunk "Clicked the field.")",
                                               "* ai-done null", "overlay control-finished null"}));

  ASSERT_TRUE(tunnel) << "no ssh with a reverse tunnel was running during the click";
  EXPECT_EQ(tunnel->remote, remote_port) << "the tunnel ends where the agent was sent";
  EXPECT_TRUE(refuses(tunnel->local, 10s)) << "the task's screen-tools server is closed";
  EXPECT_TRUE(refuses(tunnel->remote, 10s)) << "the tunnel is closed on the server";
  std::vector<pid_t> pids = agent.pids();
  pids.push_back(tunnel->pid);
  EXPECT_TRUE(support::all_gone(pids, 10s)) << "neither ssh nor the agent is left";
}

}  // namespace
