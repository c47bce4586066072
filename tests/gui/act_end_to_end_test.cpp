// Act mode in the real program on the test desktop: the embedded front end
// in real WebKitGTK views, the real router, the X11 desk and the global
// shortcuts, with a stand-in identity service and hosted model service on
// loopback. A task started from the overlay's Act switch shows the control
// bar (and, under a compositing manager, the effects layer), is begun from
// the bar, paused and resumed with the shortcut, asks about a risky key that
// is allowed on the bar, and ends; a second task is taken back by moving the
// mouse and stopped with the shortcut. Nothing of either task is left behind.
// An outside agent chosen in the settings (the scripted test agent standing
// in for Claude) drives a task through the screen-tools relay, which this
// test program answers as the real one does (see main.cpp).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "app/router.h"
#include "app/startup.h"
#include "app/window_manager.h"
#include "base/endpoints.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sync.h"
#include "config/config.h"
#include "control/session.h"
#include "control/state.h"
#include "desktop_programs.h"
#include "platform/desktop.h"
#include "platform/fake/secret_store.h"
#include "platform/x11/desktop.h"
#include "scaled_run.h"
#include "shell/context.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/testing.h"
#include "support/acp_agent.h"
#include "support/http_stub.h"
#include "support/loopback.h"
#include "support/own_network.h"
#include "support/signed_out.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using control::state::Phase;

// A compositing manager for the length of the test, when one is installed.
class Compositor {
 public:
  Compositor() {
    char name[] = "xcompmgr";
    char* args[] = {name, nullptr};
    if (::posix_spawnp(&pid_, name, nullptr, nullptr, args, environ) != 0) pid_ = 0;
    // It owns the compositing selection once it has started.
    std::this_thread::sleep_for(500ms);
  }
  ~Compositor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// The hosted model service: each request takes the next scripted reply,
// waiting (bounded) until the test has put one there.
class Model {
 public:
  void reply(std::string body) { replies_.send(std::move(body)); }
  void call(const std::string& name, const std::string& arguments) {
    reply(base::json::compact(base::json::Json{
        {"choices",
         {{{"message",
            {{"role", "assistant"},
             {"content", nullptr},
             {"tool_calls",
              {{{"id", "c" + std::to_string(++calls_)},
                {"type", "function"},
                {"function", {{"name", name}, {"arguments", arguments}}}}}}}}}}}}));
  }
  void say(const std::string& text) {
    reply(base::json::compact(base::json::Json{
        {"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}));
  }
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    auto body = replies_.receive(limit);
    if (body) ++requests_;
    return body;
  }
  int requests() { return requests_; }
  void close() { replies_.close(); }

 private:
  // Room for more replies than a test scripts, so `reply` never waits.
  base::Channel<std::string> replies_{64};
  int calls_ = 0;
  std::atomic<int> requests_ = 0;
};

class ActEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-act-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    stub_.on("POST", "/oauth/token", [](const support::StubRequest&, support::StubWriter& reply) {
      reply.json(200, R"({"access_token":"hosted-token","token_type":"Bearer","expires_in":3600})");
    });
    stub_.on("POST", "/api/chat/completions",
             [this](const support::StubRequest&, support::StubWriter& reply) {
               auto body = model_.next(30s);
               if (!body) return reply.close();
               reply.json(200, *body);
             });
    auto endpoints = endpoints_before_ = base::endpoints::current();
    endpoints.identity = stub_.base_url();
    endpoints.account = stub_.base_url();
    base::endpoints::install(endpoints);
    auto account = std::make_shared<account::Account>(
        account::oauth::Clerk{.base = stub_.base_url(), .client_id = "TestClient123456"},
        std::make_shared<account::vault::Credentials>(
            std::make_shared<platform::fake::MemorySecretStore>()));
    ASSERT_TRUE(account->keep(account::Session{.refresh_token = "r",
                                               .email = "a@example.org",
                                               .name = "A",
                                               .verified_at = account::now_seconds()}));
    account::service::install(account);
  }
  void TearDown() override {
    model_.close();
    // The tests after these meet the program's own services, signed out,
    // not a session with this test's stub, which ends with it.
    test_support::sign_out_to(endpoints_before_);
    base::process::set_child_path(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Polls until `done` holds, at most `limit`.
  template <class F>
  static bool eventually(F done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  static std::string run_script(shell::gtk::GtkApp& app, const std::string& label,
                                const std::string& script) {
    auto value = shell::gtk::testing::evaluate(app, label, script);
    return value ? *value : "ERR " + value.error();
  }

  // Starts a task from the overlay the way the user does: the Act switch,
  // the instruction, Enter; each step once the page shows the one before.
  static std::string start_from_overlay(shell::gtk::GtkApp& app, const std::string& text) {
    const std::string act =
        "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Act')";
    std::string clicked = run_script(app, "overlay",
                                     "(() => { const act = " + act +
                                         "; if (!act) return 'no Act switch';"
                                         " if (act.getAttribute('aria-pressed') "
                                         "!== 'true') act.click(); return 'ok'; })()");
    if (!eventually([&] {
          return run_script(app, "overlay", act + "?.getAttribute('aria-pressed') === 'true'") ==
                 "true";
        }))
      return "the Act switch did not turn on: " + clicked;
    const std::string quoted = base::json::compact(base::json::Json(text));
    run_script(app, "overlay",
               R"JS((() => {
      const input = document.querySelector('input[aria-label="Message"]');
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      set.call(input, )JS" +
                   quoted + R"JS();
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return 'typed';
    })())JS");
    if (!eventually([&] {
          return run_script(app, "overlay",
                            "document.querySelector('input[aria-label=\"Message\"]')?.value === " +
                                quoted) == "true";
        }))
      return "the instruction did not reach the field";
    return run_script(app, "overlay", R"JS((() => {
      document.querySelector('input[aria-label="Message"]')
        .dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      return 'sent';
    })())JS");
  }

  // Clicks the bar's first button that matches the selector ("button.yes" is
  // Start in the countdown and Allow under a question).
  static std::string click_bar(shell::gtk::GtkApp& app, const std::string& selector) {
    return run_script(app, "controlbar",
                      R"JS((() => {
      const button = document.querySelector()JS" +
                          base::json::compact(base::json::Json(selector)) +
                          R"JS();
      if (!button) return 'nothing to click in ' + document.body.innerText;
      button.click();
      return 'clicked';
    })())JS");
  }

  // Presses a shortcut of the task as the bar labels it ("Ctrl+Alt+Space").
  static bool press(const std::optional<std::string>& label) {
    if (!label) return false;
    std::string chord;
    for (char c : *label) chord += c == '+' ? '+' : static_cast<char>(std::tolower(c));
    return support::own_network::run({"xdotool", "key", chord}) == 0;
  }

  // Runs the program as start-up puts it together (the shell, the router,
  // the start-up hook and the real desktop) and `checks` on a thread of
  // their own once the overlay page has loaded and is shown; the program
  // ends after them. Every `note` that failed is reported here.
  void run_app(const std::function<void()>& checks) {
    auto made = shell::gtk::GtkApp::create(shell::build_shell_context());
    ASSERT_TRUE(made) << made.error();
    shell::gtk::GtkApp& app = **made;
    app_ = &app;
    auto state = std::make_shared<app::AppState>();
    app.set_command_handler(
        app::router::handler({.app = &app, .state = state, .control = control_}));
    app.set_exit_handler([control = control_] { control->shutdown(); });
    // The real desktop, as the program installs it.
    platform::install(platform::x11::make_desktop(platform::x11::MainThread{
        .run = [&app](std::function<void()> work) { shell::on_main(app, work); },
        .is_current = [&app] { return app.on_main_thread(); },
    }));
    std::thread worker;
    int code = app.run([&]() -> Status {
      TRY_STATUS(app::startup::setup_hook(app));
      worker = std::thread([&] {
        // The first page load is slow on a busy machine under the sanitizers.
        if (eventually(
                [&] {
                  return overlay("!!document.querySelector('input[aria-label=\"Message\"]')") ==
                         "true";
                },
                60s)) {
          (void)app.window("overlay")->show();
          checks();
        } else {
          note("the overlay page loaded", false);
        }
        app.exit(0);
      });
      return {};
    });
    if (worker.joinable()) worker.join();
    // The pointer listener holds the application: it ends first, as at exit.
    app::startup::stop_desktop_sensing();
    platform::install(nullptr);
    app_ = nullptr;
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(notes_.empty()) << [&] {
      std::string all;
      for (const auto& n : notes_) all += "\n  " + n;
      return all;
    }();
  }

  // A failed step is noted with the task's status at that moment, which
  // tells a stuck step from a wrong one.
  void note(const std::string& what, bool ok) {
    if (ok) return;
    auto session = control_->current();
    notes_.push_back(what + " (status: " +
                     (session ? control::state::to_json(session->control->status()).dump()
                              : std::string("no task")) +
                     ")");
  }
  std::string overlay(const std::string& script) { return run_script(*app_, "overlay", script); }
  std::optional<Phase> phase() {
    auto session = control_->current();
    if (!session) return std::nullopt;
    return session->control->phase();
  }
  control::Keys keys() {
    auto session = control_->current();
    return session ? session->info.keys : control::Keys{};
  }
  // No task, no Act flag, no control bar and no effects layer.
  bool released() {
    return control_->current() == nullptr && !control::ACTIVE.load() &&
           !app_->window("controlbar") && !app_->window("hud");
  }

  std::filesystem::path root_;
  std::shared_ptr<control::ControlState> control_ = std::make_shared<control::ControlState>();
  shell::gtk::GtkApp* app_ = nullptr;
  std::vector<std::string> notes_;
  Model model_;
  support::HttpStub stub_;
  base::endpoints::Endpoints endpoints_before_;
};

TEST_F(ActEndToEnd, ATaskFromTheOverlayRunsPausesAsksAndIsTakenBack) {
  Compositor compositor;
  run_app([&] {
    shell::gtk::GtkApp& app = *app_;
    // Task 1: begun on the bar, paused and resumed by shortcut, a risky
    // key allowed on the bar, then the closing reply.
    std::string started = start_from_overlay(app, "Clear the form");
    note("started from the overlay: " + started,
         eventually([&] { return phase() == Phase::Countdown; }));
    note("the control bar is shown", eventually([&] {
           return app.window("controlbar") && *app.window("controlbar")->is_visible();
         }));
    note("the effects layer is shown under the compositor",
         !compositor.running() || (app.window("hud") && *app.window("hud")->is_visible()));
    eventually([&] {
      return run_script(app, "controlbar", "document.body.innerText.length > 0") == "true";
    });
    std::string clicked = click_bar(app, "button.yes");
    note("Start: " + clicked, eventually([&] { return phase() == Phase::Running; }));
    model_.call("key", R"({"keys":"delete","purpose":"clear the field"})");
    // Each step waits on the one before it: the model's first request comes
    // after a screenshot is encoded, which a busy machine under the
    // sanitizers can take long over.
    note("the model is asked", eventually([&] { return model_.requests() >= 1; }, 90s));
    note("the risky key is asked about",
         eventually([&] { return phase() == Phase::Asking; }, 90s));
    eventually([&] { return click_bar(app, "button.yes") == "clicked"; }, 5s);
    note("allowed on the bar", eventually([&] { return phase() == Phase::Running; }));
    // While the model thinks about the next step.
    note("the shortcut pauses", eventually([&] { return model_.requests() >= 1; }) &&
                                    press(keys().play) &&
                                    eventually([&] { return phase() == Phase::Paused; }));
    note("the shortcut resumes",
         press(keys().play) && eventually([&] { return phase() == Phase::Running; }));
    model_.say("I cleared the form.");
    note("the task ends done", eventually([&] { return phase() == Phase::Done || released(); }));
    note("task 1 leaves nothing behind", eventually([&] { return released(); }));

    // Task 2: begun by shortcut, taken back by moving the mouse, stopped
    // by shortcut.
    (void)app.window("overlay")->show();
    started = start_from_overlay(app, "Open the menu");
    note("started again: " + started, eventually([&] { return phase() == Phase::Countdown; }));
    std::optional<std::string> play = keys().play;
    note("the shortcut begins: " + play.value_or("no label"),
         press(play) && eventually([&] { return phase() == Phase::Running; }));
    // The model thinks while the user moves the mouse.
    std::this_thread::sleep_for(800ms);
    support::own_network::run({"xdotool", "mousemove", "300", "300"});
    support::own_network::run({"xdotool", "mousemove", "600", "500"});
    note("moving the mouse takes control back",
         eventually([&] { return phase() == Phase::Paused; }));
    note("the stop shortcut stops",
         press(keys().stop) && eventually([&] { return phase() == Phase::Stopped || released(); }));
    model_.close();
    note("task 2 leaves nothing behind", eventually([&] { return released(); }));
  });
  EXPECT_GE(model_.requests(), 2);
}

// On a display at twice the scale (GDK_SCALE=2 on the 1920x1080 test screen,
// 960x540 points): the overlay opens beside the pointer, the model's click
// lands where it pointed on the screenshot, and the overlay comes back where
// it was when the task began.
TEST_F(ActEndToEnd, OnAScaledDisplayTheClickAndTheOverlayLandWhereTheyShould) {
  if (!scaled_run()) {
    EXPECT_TRUE(passes_at_twice_the_scale());
    return;
  }
  run_app([&] {
    shell::gtk::GtkApp& app = *app_;
    auto overlay = app.window("overlay");
    ASSERT_TRUE(overlay);
    ASSERT_EQ(overlay->scale_factor().value_or(0), 2.0);
    // A shake at (200, 600) pixels is (100, 300) points: the corner goes 20
    // points right; 40 up would leave the overlay's tallest size below the
    // work area, so it is held at 540 - 468 = 72 points. In pixels: (240, 144).
    app::window_manager::show_overlay(app, 200, 600);
    auto at = [&] {
      auto place = overlay->outer_position();
      return place ? std::pair{place->x, place->y} : std::pair{-1, -1};
    };
    const std::pair<std::int32_t, std::int32_t> beside{240, 144};
    note("the overlay opens beside the pointer, at (240, 144) pixels, not (440, 144)",
         eventually([&] { return at() == beside; }, 10s));

    std::string started = start_from_overlay(app, "Click the field");
    note("started: " + started, eventually([&] { return phase() == Phase::Countdown; }));
    eventually([&] {
      return run_script(app, "controlbar", "document.body.innerText.length > 0") == "true";
    });
    std::string clicked = click_bar(app, "button.yes");
    note("Start: " + clicked, eventually([&] { return phase() == Phase::Running; }));
    // 150 and 400 on the 0-1000 scale of the 1920x1080 screenshot.
    model_.call("click", R"({"x":150,"y":400,"purpose":"the field"})");
    auto pointer = [] {
      std::string where = sh("xdotool getmouselocation");
      int x = -1, y = -1;
      std::sscanf(where.c_str(), "x:%d y:%d", &x, &y);
      return std::pair{x, y};
    };
    note("the click lands at (288, 432) pixels, where the model pointed", eventually([&] {
           auto [x, y] = pointer();
           return std::abs(x - 288) <= 2 && std::abs(y - 432) <= 2;
         }));
    model_.say("I clicked the field.");
    note("the task ends", eventually([&] { return released(); }, 30s));
    bool back = eventually([&] { return at() == beside; });
    note("the overlay is back where it was when the task began, not at (" +
             std::to_string(at().first) + ", " + std::to_string(at().second) + ")",
         back);
    // It comes back under the pointer, which had the keyboard on this
    // desktop without a window manager, and takes the keyboard: the page
    // puts the overlay away on a blur, so it must hear none on the way. The
    // round trip through the page that reads the closing reply comes after
    // any such blur has put the overlay away.
    note("the overlay has the keyboard after the task",
         eventually([&] { return overlay->has_focus().value_or(false); }));
    note("the closing reply is on the overlay", eventually([&] {
           return this->overlay("document.body.innerText.includes('I clicked the field.')") ==
                  "true";
         }));
    note("the overlay is still shown with the keyboard after the task",
         overlay->is_visible().value_or(false) && overlay->has_focus().value_or(false));
    // The next shake, over there, puts it beside the pointer again: (600,
    // 150) points, held inside the work area at (512, 72), (1024, 144) pixels.
    app::window_manager::show_overlay(app, 1200, 300);
    note("the next shake places the overlay beside the pointer", eventually([&] {
           return at() == std::pair<std::int32_t, std::int32_t>{1024, 144};
         }));
  });
}

TEST_F(ActEndToEnd, AnOutsideAgentChosenInTheSettingsDrivesATaskThroughTheRelay) {
  using Json = support::TestAgent::Json;
  support::TestAgent agent(support::TestAgent::look_and_click_script());
  // Claude's programs are the scripted agent, first on the PATH children get
  // (where start-up puts the login shell's).
  const std::filesystem::path bin = agent.folder() / "bin";
  for (const char* name : {"claude", "claude-agent-acp"}) agent.stand_in(bin, name);
  base::process::set_child_path(bin.native() + ":" + std::getenv("PATH"));
  config::AppConfig settings = config::builtin();
  settings.agent = "claude";
  ASSERT_TRUE(config::save_config(settings));

  run_app([&] {
    std::string started = start_from_overlay(*app_, "Clear the form");
    note("started from the overlay: " + started,
         eventually([&] { return phase() == Phase::Countdown; }));
    // Held to see the phase the bar was last given.
    std::shared_ptr<control::Session> task = control_->current();
    if (!task) return;
    note("the bar names the agent", eventually([&] {
           return run_script(*app_, "controlbar",
                             "document.body.innerText.includes('Let Claude Code take over?')") ==
                  "true";
         }));
    std::string clicked = click_bar(*app_, "button.yes");
    note("Start: " + clicked,
         eventually([&] { return task->control->phase() != Phase::Countdown; }));
    // Starting the agent and its relay under the sanitizers takes a while.
    // Nobody touches the pointer here: a pause would hold the agent's click
    // until its request gave up.
    bool paused = false;
    note("the task leaves nothing behind", eventually(
                                               [&] {
                                                 paused = paused || phase() == Phase::Paused;
                                                 return released();
                                               },
                                               90s));
    note("the task never paused by itself", !paused);
    note("the bar reached done", task->control->phase() == Phase::Done);
    const std::string reply = "Clicked the field.";
    note("the closing reply is on the overlay", eventually([&] {
           return overlay("document.body.innerText.includes('" + reply + "')") == "true";
         }));
    std::string shown = overlay("document.body.innerText");
    std::size_t count = 0;
    for (auto at = shown.find(reply); at != std::string::npos; at = shown.find(reply, at + 1))
      ++count;
    note("one closing reply and no commentary on the overlay: " + shown,
         count == 1 && shown.find("Looking first.") == std::string::npos);
  });

  std::vector<std::pair<std::string, bool>> tools;
  bool image = false;
  for (const auto& entry : agent.events("screen-tool")) {
    tools.emplace_back(entry["name"].get<std::string>(), entry["isError"].get<bool>());
    if (entry["name"] == "screenshot") image = entry["image"].get<bool>();
  }
  EXPECT_EQ(tools,
            (std::vector<std::pair<std::string, bool>>{{"screenshot", false}, {"click", false}}));
  EXPECT_TRUE(image) << "the screenshot came back without an image";
  EXPECT_EQ(agent.events("screen-tool-error"), std::vector<Json>{});
  std::optional<Json> entry;
  for (const auto& message : agent.received())
    if (message.is_object() && message.value("method", "") == "session/new")
      entry = message["params"]["mcpServers"].at(0);
  ASSERT_TRUE(entry) << "the agent got no session/new";
  EXPECT_EQ((*entry)["args"][0], "--screen-tools");
  auto port = static_cast<std::uint16_t>(std::stoi((*entry)["args"][1].get<std::string>()));
  EXPECT_FALSE(support::listening(port)) << "the screen-tools port still answers";
  EXPECT_TRUE(support::all_gone(agent.pids(), 10s)) << "an agent process is left";
  EXPECT_EQ(agent.invalid(), std::vector<std::string>{});
}

}  // namespace
