// The settings, welcome and notice views as the program shows them: the
// embedded front end in real WebKitGTK windows under the X server, talking to
// the real command router. Settings saves through the router into
// config.json; the GTK settings decide the pages' dark appearance and reduced
// motion. With TARVIK_SHOTS set to a folder, each window is also written
// there as a PNG, as WebKitGTK renders it, for a person to look at.
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/router.h"
#include "app/startup.h"
#include "base/files.h"
#include "base/json.h"
#include "config/config.h"
#include "gtk_fixture.h"
#include "shell/context.h"

namespace {

// Polls a script until it answers something other than null, undefined or
// false; a text value comes back unquoted.
std::string wait_value(GtkApp& app, const std::string& label, const std::string& script,
                       std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = shell::gtk::testing::evaluate(app, label, script);
    if (value && *value != "null" && *value != "undefined" && *value != "false") {
      auto parsed = base::json::parse_strict(*value);
      return parsed && parsed->is_string() ? parsed->get<std::string>() : *value;
    }
    std::this_thread::sleep_for(50ms);
  }
  return "timed out";
}

// Presses the button whose text is `text` (inside `scope`, a selector).
std::string press(GtkApp& app, const std::string& label, const std::string& text,
                  const std::string& scope = "body") {
  std::string script =
      "(() => { const b = [...document.querySelectorAll('" + scope +
      " button')].find((e) => e.textContent.trim() === " + base::json::Json(text).dump() +
      "); if (!b) return 'missing'; b.click(); return 'pressed'; })()";
  return wait_value(app, label, script);
}

// Writes the page of the window `label` as WebKitGTK renders it into the
// TARVIK_SHOTS folder, when one is named. (On this X server without a
// compositing manager the transparent windows themselves show black.)
void shoot(GtkApp& app, const std::string& label, const std::string& name) {
  const char* folder = std::getenv("TARVIK_SHOTS");
  if (!folder) return;
  auto written =
      shell::gtk::testing::snapshot(app, label, std::string(folder) + "/" + name + ".png");
  EXPECT_TRUE(written) << written.error();
}

class AccountViews : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-views-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // GTK's own settings file in the throw-away config folder; GTK reads it
  // when it starts, as it would read the user's.
  void write_gtk_settings(const std::string& lines) {
    std::filesystem::create_directories(root_ / "gtk-3.0");
    std::ofstream(root_ / "gtk-3.0" / "settings.ini") << "[Settings]\n" << lines;
  }

  // Runs the program's windows, router and setup hook here, and `checks` on
  // another thread, which then ends the app.
  void run_program(const std::function<void(GtkApp&)>& checks) {
    auto made = GtkApp::create(shell::build_shell_context());
    ASSERT_TRUE(made) << made.error();
    GtkApp& app = **made;
    auto state = std::make_shared<app::AppState>();
    auto control = std::make_shared<control::ControlState>();
    app.set_command_handler(
        app::router::handler({.app = &app, .state = state, .control = control}));
    std::thread worker;
    int code = app.run([&]() -> Status {
      TRY_STATUS(app::startup::setup_hook(app));
      worker = std::thread([&] {
        checks(app);
        app.exit(0);
      });
      return {};
    });
    if (worker.joinable()) worker.join();
    // The pointer listener holds the application: it ends first, as at exit.
    app::startup::stop_desktop_sensing();
    EXPECT_EQ(code, 0);
  }

  static void show(GtkApp& app, const std::string& label) {
    shell::on_main(app, [&] {
      if (auto window = app.window(label)) (void)window->show();
      return 0;
    });
  }

  static void hide(GtkApp& app, const std::string& label) {
    shell::on_main(app, [&] {
      if (auto window = app.window(label)) (void)window->hide();
      return 0;
    });
  }

  // A start-up notice window, as the core makes one when the user is signed in.
  static void open_notice(GtkApp& app) {
    shell::on_main(app, [&] {
      shell::WindowSpec spec{.label = "toast", .title = "Tarvik", .width = 360, .height = 104};
      spec.transparent = true;
      spec.shadow = false;
      spec.always_on_top = true;
      spec.skip_taskbar = true;
      spec.visible = true;
      spec.has_position = true;
      spec.x = 1920 - 360 - 12;
      spec.y = 1080 - 104 - 12;
      (void)app.create_window(spec);
      return 0;
    });
  }

  std::filesystem::path root_;
};

TEST_F(AccountViews, SettingsSavesWhatTheUserChangedKeepsWhatChangedElsewhereAndEscapeHidesIt) {
  // A settings file with a provider the window does not offer.
  std::filesystem::create_directories(root_ / "tarvik");
  std::ofstream(root_ / "tarvik" / "config.json")
      << R"({"provider": "ollama", "reversal_threshold": 3, "window_ms": 600, "min_displacement": 35})";
  // The file as others change it while the window lives: by hand, or a model
  // picked for an outside agent.
  config::AppConfig elsewhere = config::builtin();
  elsewhere.provider = "ollama";
  elsewhere.agent = "builtin";
  elsewhere.ollama_base_url = "http://localhost:11500";
  elsewhere.agent_models = {{"codex", "gpt-5"}};
  elsewhere.cooldown_ms = 3000;

  std::string unshown, loaded, reread, saved_label, hidden, welcome_title;
  run_program([&](GtkApp& app) {
    // Never shown yet, the window's page has run its script but holds no view.
    wait_value(app, "settings",
               "typeof window.__TARVIK_RECEIVE__ === 'function' && "
               "document.readyState === 'complete'");
    std::this_thread::sleep_for(500ms);
    unshown = wait_value(app, "settings",
                         "JSON.stringify([document.visibilityState, "
                         "document.getElementById('root').childNodes.length])");
    show(app, "settings");
    loaded = wait_value(app, "settings",
                        "document.body.innerText.includes('Tarvik settings') && 'loaded'");
    press(app, "settings", "Configuration", "nav");
    hide(app, "settings");
    // Changed while the window is hidden: showing it reads the file again.
    ASSERT_TRUE(config::save_config(elsewhere));
    show(app, "settings");
    reread = wait_value(app, "settings",
                        "document.querySelector('label[for=\"slider-cooldown_ms\"]')"
                        ".textContent.endsWith('3.0 s') && 'read again'");
    press(app, "settings", "Firmer");
    wait_value(app, "settings", "document.body.innerText.includes('Unsaved changes')");
    // Changed while the user edits: the save keeps it.
    config::AppConfig meanwhile = elsewhere;
    meanwhile.default_model = "qwen3";
    ASSERT_TRUE(config::save_config(meanwhile));
    shoot(app, "settings", "real-settings");
    press(app, "settings", "Save", "footer");
    saved_label = wait_value(
        app, "settings",
        "[...document.querySelectorAll('footer button')].some((b) => b.textContent === 'Saved') "
        "&& 'Saved'");
    // Escape anywhere in the page closes the window through the core.
    shell::gtk::testing::evaluate(
        app, "settings",
        "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); 'sent'");
    hidden = eventually([&] {
      return shell::on_main(app, [&] { return !*app.window("settings")->is_visible(); });
    })
                 ? "hidden"
                 : "still shown";

    // Signed out, the welcome window is up at start.
    welcome_title = wait_value(
        app, "welcome", "document.querySelector('h1') && document.querySelector('h1').innerText");
    shoot(app, "welcome", "real-welcome");
    open_notice(app);
    wait_value(app, "toast", "document.body.innerText.includes('Tarvik is running')");
    std::this_thread::sleep_for(400ms);  // past the card's entry
    shoot(app, "toast", "real-toast");
  });

  EXPECT_EQ(unshown, R"(["hidden",0])");
  EXPECT_EQ(loaded, "loaded");
  EXPECT_EQ(reread, "read again");
  EXPECT_EQ(saved_label, "Saved");
  EXPECT_EQ(hidden, "hidden");
  EXPECT_EQ(welcome_title, "Shake. Ask.\nDone.");
  auto text = base::files::read_all(root_ / "tarvik" / "config.json");
  ASSERT_TRUE(text);
  auto config = base::json::parse_strict(*text);
  ASSERT_TRUE(config) << *text;
  // What the user changed, and the hosted provider the window always keeps...
  EXPECT_EQ((*config)["provider"], "managed");
  EXPECT_EQ((*config)["reversal_threshold"], 5);
  EXPECT_EQ((*config)["window_ms"], 500);
  EXPECT_EQ((*config)["min_displacement"], 40);
  // ...and everything else as the file held it when the user pressed Save.
  EXPECT_EQ((*config)["cooldown_ms"], 3000);
  EXPECT_EQ((*config)["ollama_base_url"], "http://localhost:11500");
  EXPECT_EQ((*config)["agent_models"], base::json::Json({{"codex", "gpt-5"}}));
  EXPECT_EQ((*config)["default_model"], "qwen3");
  EXPECT_EQ(config->size(), 33u);
}

TEST_F(AccountViews, GtkSettingsGiveThePagesDarkAppearanceAndReducedMotion) {
  // WebKitGTK reads the appearance from gtk-application-prefer-dark-theme and
  // reduced motion from gtk-enable-animations; under Xvfb with no settings
  // daemon, GTK takes both from its settings file.
  write_gtk_settings("gtk-application-prefer-dark-theme=1\ngtk-enable-animations=0\n");
  std::string media, hero, settings_panel, live;
  run_program([&](GtkApp& app) {
    media = wait_value(app, "welcome",
                       "document.querySelector('h1') && JSON.stringify([matchMedia('(prefers-color-"
                       "scheme: dark)').matches, matchMedia('(prefers-reduced-motion: "
                       "reduce)').matches])");
    hero = wait_value(app, "welcome",
                      "JSON.stringify(document.getAnimations().map((a) => a.animationName))");
    show(app, "settings");
    wait_value(app, "settings", "document.body.innerText.includes('Tarvik settings')");
    settings_panel = wait_value(
        app, "settings", "getComputedStyle(document.querySelector('#root > div')).backgroundColor");
    shoot(app, "settings", "real-settings-dark");
    shoot(app, "welcome", "real-welcome-reduced-motion");
    open_notice(app);
    wait_value(app, "toast", "document.body.innerText.includes('Tarvik is running')");
    shoot(app, "toast", "real-toast-dark");

    // Turned back on while the pages run: they follow at once.
    shell::on_main(app, [] {
      g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE,
                   "gtk-application-prefer-dark-theme", FALSE, nullptr);
      return 0;
    });
    live = wait_value(app, "welcome",
                      "!matchMedia('(prefers-reduced-motion: reduce)').matches && "
                      "!matchMedia('(prefers-color-scheme: dark)').matches && "
                      "JSON.stringify(document.getAnimations().length > 0)",
                      5s);
  });
  EXPECT_EQ(media, "[true,true]");
  EXPECT_EQ(hero, "[]");
  EXPECT_EQ(settings_panel, "oklch(0.205 0.014 250)");
  EXPECT_EQ(live, "true");
}

}  // namespace
