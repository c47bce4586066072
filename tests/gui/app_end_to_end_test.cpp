// The whole chain on a real desktop: the embedded front end in real
// WebKitGTK views, the page's bridge, the real command router and settings
// file, and an event back into the page. The settings page saves the settings
// and hears "config-updated"; the overlay page is refused the same save. The
// answers reach the page with their keys in the order the core gives them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "app/router.h"
#include "app/startup.h"
#include "base/files.h"
#include "base/json.h"
#include "shell/context.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/testing.h"

namespace {

using namespace std::chrono_literals;

// Talks to the core the way the page's own client does, leaving the answers
// in globals the test reads back.
constexpr const char* kDriver = R"JS(
(() => {
  const page = window.__TARVIK_RECEIVE__;
  window.__seen = [];
  window.__answers = {};
  window.__TARVIK_RECEIVE__ = (message) => {
    if (message.kind === "reply" && message.id >= 7000) {
      window.__answers[message.id] = message.ok ? { ok: message.value } : { err: message.error };
      return;
    }
    if (message.kind === "event" && message.handler === 7777) {
      window.__seen.push(message.event);
      return;
    }
    page(message);
  };
  const post = (id, cmd, args) => window.__TARVIK__.post(JSON.stringify({ id, cmd, args }));
  post(7001, "plugin:event|listen", { event: "config-updated", target: { kind: "Any" }, handler: 7777 });
  post(7002, "get_config", {});
  post(7005, "get_history", {});
  return "started";
})()
)JS";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    ASSERT_TRUE(base::files::write_atomic(root_ / "tarvik" / "history.json", kHistory).has_value());
  }

  // Two stored exchanges, compact, with every key in its stored order.
  static constexpr const char* kHistory =
      R"([{"id":"newer","timestamp":"2025-03-02T09:00:00+00:00","content_type":"code",)"
      R"("context_preview":"p2","query":"q2","response":"r2","tool_calls":[{"tool":"read_file",)"
      R"("args":{"a":2,"b":1},"result":"ok","duration_ms":5,"approved_by":"user"}]},)"
      R"({"id":"older","timestamp":"2025-03-01T08:00:00+00:00","content_type":"text",)"
      R"("context_preview":"p1","query":"q1","response":"r1","tool_calls":[]}])";
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Polls a script until it answers something other than null, undefined or
  // false.
  static std::string wait_value(shell::gtk::GtkApp& app, const std::string& label,
                                const std::string& script) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto value = shell::gtk::testing::evaluate(app, label, script);
      if (value && *value != "null" && *value != "undefined" && *value != "false") {
        // Scripts answer JSON text; a text value comes back quoted once more.
        auto parsed = base::json::parse_strict(*value);
        return parsed && parsed->is_string() ? parsed->get<std::string>() : *value;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "timed out";
  }

  std::filesystem::path root_;
};

TEST_F(EndToEnd, ThePagesReachTheRouterAndHearItsEvents) {
  auto made = shell::gtk::GtkApp::create(shell::build_shell_context());
  ASSERT_TRUE(made) << made.error();
  shell::gtk::GtkApp& app = **made;
  auto state = std::make_shared<app::AppState>();
  auto control = std::make_shared<control::ControlState>();
  app.set_command_handler(app::router::handler({.app = &app, .state = state, .control = control}));

  std::string config_text, config_keys, history_text, settings_answer, overlay_answer, seen;
  std::thread checks;
  int code = app.run([&]() -> Status {
    TRY_STATUS(app::startup::setup_hook(app));
    checks = std::thread([&] {
      for (const char* label : {"settings", "overlay"}) {
        wait_value(app, label, "typeof window.__TARVIK_RECEIVE__ === 'function'");
        shell::gtk::testing::evaluate(app, label, kDriver);
      }
      config_text = wait_value(app, "settings", "JSON.stringify(window.__answers[7002])");
      // What the page holds, in the order the page holds it.
      config_keys = wait_value(app, "settings", "Object.keys(window.__answers[7002].ok).join()");
      history_text = wait_value(app, "settings", "JSON.stringify(window.__answers[7005].ok)");
      // Save the answered record back from both windows, with a prompt cut in
      // the middle of an emoji: JSON.stringify writes half a surrogate pair.
      std::string save = R"JS(
        (() => { const config = window.__answers[7002].ok;
          config.system_prompt = "Cut short " + "\u{1F600}".slice(0, 1);
          window.__TARVIK__.post(JSON.stringify({ id: 7003, cmd: "save_config_cmd", args: { config } }));
          return "sent"; })())JS";
      shell::gtk::testing::evaluate(app, "settings", save);
      settings_answer = wait_value(app, "settings", "JSON.stringify(window.__answers[7003])");
      wait_value(app, "overlay", "JSON.stringify(window.__answers[7002])");
      shell::gtk::testing::evaluate(app, "overlay", save);
      overlay_answer = wait_value(app, "overlay", "JSON.stringify(window.__answers[7003])");
      seen = wait_value(app, "overlay",
                        "window.__seen.length > 0 && JSON.stringify(window.__seen[0].payload)");
      app.exit(0);
    });
    return {};
  });
  if (checks.joinable()) checks.join();
  // The pointer listener holds the application: it ends first, as at exit.
  app::startup::stop_desktop_sensing();
  EXPECT_EQ(code, 0);

  auto config = base::json::parse_strict(config_text);
  ASSERT_TRUE(config) << config_text;
  EXPECT_EQ((*config)["ok"]["default_model"], "llama3.2");
  EXPECT_EQ(config_keys,
            "provider,ollama_base_url,openai_api_key,groq_api_key,anthropic_api_key,"
            "default_model,vision_model,stt_model,system_prompt,reversal_threshold,window_ms,"
            "min_displacement,cooldown_ms,capture_radius,overlay_width,overlay_height,"
            "enable_tools,allowed_tool_categories,always_ask_before_ui_control,"
            "max_tool_iterations,auto_dismiss_short_responses,auto_dismiss_word_threshold,"
            "auto_dismiss_delay_ms,quick_actions_enabled,history_max_entries,read_allowed_roots,"
            "clean_responses,managed_endpoint,agent,agent_folder,hermes_remote,remote,"
            "agent_models");
  EXPECT_EQ(history_text, kHistory);
  EXPECT_EQ(settings_answer, R"({"ok":null})");
  EXPECT_EQ(overlay_answer, R"({"err":"Only Settings can do this."})");
  // The save from settings reached every window, the overlay included.
  EXPECT_EQ(seen, R"({"default_model":"llama3.2"})");
  // The half emoji was read as U+FFFD and saved.
  auto saved = base::files::read_all(root_ / "tarvik" / "config.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(saved->find("\"system_prompt\": \"Cut short \xEF\xBF\xBD\""), std::string::npos)
      << *saved;
  EXPECT_EQ(*base::files::read_all(root_ / "tarvik" / "welcome_version"), "0.5.0");
}

}  // namespace
