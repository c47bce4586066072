// The start and the end of an Act-mode task on the headless shell: what
// `control_start` refuses (as the page gets it through the router), the
// countdown that nobody ends, a stop during the countdown, and the clean-up
// after a fault inside the run task, which must also close the task's
// screen-tools server.
#include "control/run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "agents/manager.h"
#include "app/router.h"
#include "app/state.h"
#include "base/endpoints.h"
#include "control/desktop.h"
#include "control/engine.h"
#include "control/net.h"
#include "control/task.h"
#include "control/windows.h"
#include "platform/desktop.h"
#include "platform/fake/desk.h"
#include "platform/fake/secret_store.h"
#include "shell/headless.h"
#include "shell/windows.h"
#include "support/scoped_environment.h"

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

// Whether anything accepts connections on the loopback port.
bool listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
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
    made->desk = std::make_shared<control::desktop::imp::Desktop>(1.0);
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
    ScopedEnvironment no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(outcome("overlay", "control_start", R"({"task":{"prompt":"p"}})"),
              "ERR Act mode needs keyboard and mouse control and screen capture, which this "
              "desktop does not offer.");
    EXPECT_EQ(outcome("overlay", "control_start", R"({"task":{"history":[]}})"),
              "ERR invalid args `task` for command `control_start`: missing field `prompt`")
        << "a malformed task is refused before anything else";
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
          was_listening = listening(port);
          throw std::runtime_error("a fault inside the task");
        }});
  ASSERT_TRUE(released());
  EXPECT_TRUE(was_listening);
  EXPECT_FALSE(listening(port)) << "the server ends with the task";
  EXPECT_EQ(task->control->phase(), Phase::Stopped);
  EXPECT_EQ(overlay_events(),
            (std::vector<std::string>{R"(* ai-error "Computer control stopped unexpectedly.")"}))
      << "no control-finished after a fault";
}

}  // namespace
