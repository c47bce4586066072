// Act mode in the real program on the test desktop: the embedded front end
// in real WebKitGTK views, the real router, the X11 desk and the global
// shortcuts, with a stand-in identity service and hosted model service on
// loopback. A task started from the overlay's Act switch shows the control
// bar (and, under a compositing manager, the effects layer), is begun from
// the bar, paused and resumed with the shortcut, asks about a risky key that
// is allowed on the bar, and ends; a second task is taken back by moving the
// mouse and stopped with the shortcut. Nothing of either task is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "app/router.h"
#include "app/startup.h"
#include "base/endpoints.h"
#include "base/json.h"
#include "base/sync.h"
#include "control/session.h"
#include "control/state.h"
#include "platform/desktop.h"
#include "platform/fake/secret_store.h"
#include "platform/x11/desktop.h"
#include "shell/context.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/testing.h"
#include "support/http_stub.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using control::state::Phase;

// Runs a program with arguments, waits for it and answers its exit status.
int run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
    auto endpoints = base::endpoints::current();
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
    return run_program({"xdotool", "key", chord}) == 0;
  }

  std::filesystem::path root_;
  Model model_;
  support::HttpStub stub_;
};

TEST_F(ActEndToEnd, ATaskFromTheOverlayRunsPausesAsksAndIsTakenBack) {
  Compositor compositor;
  auto made = shell::gtk::GtkApp::create(shell::build_shell_context());
  ASSERT_TRUE(made) << made.error();
  shell::gtk::GtkApp& app = **made;
  auto state = std::make_shared<app::AppState>();
  auto control = std::make_shared<control::ControlState>();
  app.set_command_handler(app::router::handler({.app = &app, .state = state, .control = control}));
  app.set_exit_handler([control] { control->shutdown(); });
  // The real desktop, as the program installs it.
  platform::install(platform::x11::make_desktop(platform::x11::MainThread{
      .run = [&app](std::function<void()> work) { shell::on_main(app, work); },
      .is_current = [&app] { return app.on_main_thread(); },
  }));

  auto phase = [&]() -> std::optional<Phase> {
    auto session = control->current();
    if (!session) return std::nullopt;
    return session->control->phase();
  };
  auto keys = [&]() -> control::Keys {
    auto session = control->current();
    return session ? session->info.keys : control::Keys{};
  };
  auto released = [&] {
    return control->current() == nullptr && !control::ACTIVE.load() && !app.window("controlbar") &&
           !app.window("hud");
  };
  std::vector<std::string> notes;
  auto note = [&](const std::string& what, bool ok) {
    if (!ok) notes.push_back(what);
  };

  std::thread checks;
  int code = app.run([&]() -> Status {
    TRY_STATUS(app::startup::setup_hook(app));
    checks = std::thread([&] {
      auto finish = [&] { app.exit(0); };
      if (!eventually([&] {
            return run_script(app, "overlay",
                              "!!document.querySelector('input[aria-label=\"Message\"]')") ==
                   "true";
          })) {
        note("the overlay page loaded", false);
        return finish();
      }
      (void)app.window("overlay")->show();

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
      note("the risky key is asked about", eventually([&] { return phase() == Phase::Asking; }));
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
      note("task 1 leaves nothing behind", eventually(released));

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
      run_program({"xdotool", "mousemove", "300", "300"});
      run_program({"xdotool", "mousemove", "600", "500"});
      note("moving the mouse takes control back",
           eventually([&] { return phase() == Phase::Paused; }));
      note("the stop shortcut stops", press(keys().stop) && eventually([&] {
                                        return phase() == Phase::Stopped || released();
                                      }));
      model_.close();
      note("task 2 leaves nothing behind", eventually(released));
      finish();
    });
    return {};
  });
  if (checks.joinable()) checks.join();
  platform::install(nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(notes.empty()) << [&] {
    std::string all;
    for (const auto& n : notes) all += "\n  " + n;
    return all;
  }();
  EXPECT_GE(model_.requests(), 2);
}

}  // namespace
