// The command router through the headless shell: exact name matching, the
// one rejection sentence for a missing or ill-typed argument, the window
// rules (applied after the arguments were read), the approvals, and the
// settings and history bodies against a throw-away settings folder.
#include "app/router.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_fixture.h"
#include "base/files.h"
#include "config/config.h"
#include "history/history.h"
#include "sensing/last_capture.h"

namespace {

using app_test::AppFixture;
using base::json::Json;
using namespace std::chrono_literals;

class RouterTest : public AppFixture {
 protected:
  // The built-in record as an argument object, with `change` applied.
  static std::string config_args(const std::function<void(Json&)>& change = {}) {
    Json record = base::json::to_sorted(config::to_json(config::builtin()));
    if (change) change(record);
    return Json{{"config", record}}.dump();
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
};

TEST_F(RouterTest, NamesAreMatchedExactly) {
  for (std::string name : {"Get_config", "GET_CONFIG", "get_config ", "getConfig", ""})
    EXPECT_EQ(outcome("settings", name), "ERR Command " + name + " not found") << name;
}

TEST_F(RouterTest, TheFirstUnreadableArgumentRejectsTheCallWithOneSentence) {
  struct Case {
    const char* command;
    const char* window;
    std::string args;
    std::string sentence;
  };
  const std::string builtin_without_vision =
      config_args([](Json& record) { record.erase("vision_model"); });
  const Case cases[] = {
      {"delete_session", "overlay", "{}",
       "invalid args `id` for command `delete_session`: command delete_session missing required "
       "key id"},
      {"delete_session", "overlay", R"({"id":null})",
       "invalid args `id` for command `delete_session`: invalid type: null, expected a string"},
      {"resize_overlay", "overlay", R"({"height":"300"})",
       "invalid args `height` for command `resize_overlay`: invalid type: string \"300\", expected "
       "f64"},
      {"control_answer", "controlbar", R"({"id":-1,"allow":true})",
       "invalid args `id` for command `control_answer`: invalid value: integer `-1`, expected u64"},
      // Arguments are read before the window rule, even the quiet one.
      {"control_answer", "overlay", R"({"id":1.5,"allow":true})",
       "invalid args `id` for command `control_answer`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"control_begin", "overlay", "{}",
       "invalid args `all` for command `control_begin`: command control_begin missing required key "
       "all"},
      {"account_support", "settings", R"({"amountCents":4294967296})",
       "invalid args `amountCents` for command `account_support`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"stream_query", "overlay", R"({"prompt":"p","model":"m","images":["a",1]})",
       "invalid args `images` for command `stream_query`: invalid type: integer `1`, expected a "
       "string"},
      {"stream_query", "overlay", R"({"prompt":"p","model":"m","query":"q","contentType":"text"})",
       "invalid args `contextPreview` for command `stream_query`: command stream_query missing "
       "required key "
       "contextPreview"},
      {"agent_query", "overlay",
       R"({"prompt":"p","appContext":{"a":1},"conversationHistory":"none"})",
       "invalid args `conversationHistory` for command `agent_query`: invalid type: string "
       "\"none\", expected a "
       "sequence"},
      {"external_query", "overlay", R"({"prompt":"p","newSession":true})",
       "invalid args `newContext` for command `external_query`: command external_query missing "
       "required key "
       "newContext"},
      {"control_start", "overlay", R"({"task":"tidy up"})",
       "invalid args `task` for command `control_start`: invalid type: string \"tidy up\", "
       "expected struct Task"},
      {"save_config_cmd", "overlay", "{}",
       "invalid args `config` for command `save_config_cmd`: command save_config_cmd missing "
       "required key config"},
      {"save_config_cmd", "settings", builtin_without_vision,
       "invalid args `config` for command `save_config_cmd`: missing field `vision_model`"},
      {"check_agent", "welcome", R"({"agent":"claude"})",
       "invalid args `config` for command `check_agent`: command check_agent missing required key "
       "config"},
      {"hermes_trust", "settings", R"({"remote":{},"fingerprints":["a",null]})",
       "invalid args `fingerprints` for command `hermes_trust`: invalid type: null, expected a "
       "string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.window, c.command, c.args), "ERR " + c.sentence) << c.command;
}

TEST_F(RouterTest, ARejectedResizeLeavesTheOverlayAlone) {
  auto before = app_->operations("overlay");
  EXPECT_FALSE(call("overlay", "resize_overlay", R"({"height":"300"})"));
  EXPECT_EQ(app_->operations("overlay"), before);
  EXPECT_EQ(outcome("overlay", "resize_overlay", R"({"height":300.5})"), "null");
  EXPECT_EQ(app_->operations("overlay").back(), "set_size 440 300.5");
}

TEST_F(RouterTest, WindowRulesDecideAfterTheArgumentsWereRead) {
  struct Case {
    const char* command;
    const char* window;
    std::string args;
    std::string outcome;
  };
  const std::string standing = R"({"signed_in":false,"email":"","name":"","server":true,"notice":""})";
  const std::string agent_config =
      Json{{"agent", "claude"}, {"config", Json::parse(config_args())["config"]}}.dump();
  const Case cases[] = {
      {"account_state", "overlay", "{}", "ERR Only the account screens can do this."},
      {"account_state", "welcome", "{}", standing},
      {"account_state", "settings", "{}", standing},
      {"account_sign_in", "main", R"({"create":true})",
       "ERR Only the account screens can do this."},
      {"account_support", "welcome", R"({"amountCents":null})", "ERR Sign in to Tarvik first."},
      {"notice_close", "overlay", "{}", "ERR Only the notice and Settings can do this."},
      {"notice_close", "settings", "{}", "null"},
      {"update_status", "settings", "{}", "null"},
      {"update_status", "toast", "{}", "null"},
      {"check_agent", "welcome", agent_config, "ERR Only Settings can do this."},
      {"check_agent", "settings",
       Json{{"agent", "builtin"}, {"config", Json::parse(config_args())["config"]}}.dump(),
       "ERR That is not an agent."},
      {"hermes_forget", "overlay", R"({"remote":{}})", "ERR Only Settings can do this."},
      {"agent_install", "settings", R"({"agent":"gemini"})", "ERR That is not an agent."},
      {"agent_install", "settings", R"({"agent":"Claude"})", "ERR That is not an agent."},
      // Hermes is installed by following its maker's instructions.
      {"agent_install", "settings", R"({"agent":"hermes"})",
       "ERR There is nothing Tarvik can install here."},
      {"agent_install", "overlay", R"({"agent":"gemini"})", "ERR Only Settings can do this."},
      {"save_config_cmd", "overlay", config_args(), "ERR Only Settings can do this."},
      {"approve_tool_call", "settings", R"({"callId":"c"})", "ERR Only the overlay can do this."},
      {"reject_tool_call", "hud", R"({"callId":"c"})", "ERR Only the overlay can do this."},
      // The control-bar rule refuses quietly: null and no effect.
      {"control_begin", "overlay", R"({"all":true})", "null"},
      {"control_answer", "hud", R"({"id":7,"allow":true})", "null"},
      {"control_begin", "controlbar", R"({"all":false})", "null"},
      {"control_answer", "controlbar", R"({"id":7,"allow":false,"rest":true})", "null"},
      // No Act-mode task and no outside-agent turn: nothing to do.
      {"control_stop", "overlay", "{}", "null"},
      {"control_toggle", "controlbar", "{}", "null"},
      {"control_state", "settings", "{}", "null"},
      {"cancel_agent", "overlay", R"({"discard":true})", "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.window, c.command, c.args), c.outcome) << c.command << " from " << c.window;
  // The refused save wrote nothing and told nobody.
  EXPECT_FALSE(std::filesystem::exists(folder() / "config.json"));
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(RouterTest, AnActTaskWithoutItsInstructionIsRefusedBeforeAnythingRuns) {
  struct Case {
    const char* command;
    std::string args;
    std::string sentence;
  };
  const Case cases[] = {
      {"control_start", R"({"task":{}})",
       "invalid args `task` for command `control_start`: missing field `prompt`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome("overlay", c.command, c.args), "ERR " + c.sentence) << c.command;
}

TEST_F(RouterTest, AnOutsideAgentQuestionNeedsTheSignInFirst) {
  EXPECT_EQ(outcome("overlay", "external_query",
                    R"({"prompt":"p","newSession":false,"newContext":true})"),
            "ERR Sign in to Tarvik first.");
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(RouterTest, ApprovalsAnswerTheWaitingToolCallOnce) {
  auto approved = std::make_shared<base::OneShot<bool>>();
  auto rejected = std::make_shared<base::OneShot<bool>>();
  state_->approvals->waiting["call-1"] = approved;
  state_->approvals->waiting["call-2"] = rejected;

  EXPECT_EQ(outcome("settings", "approve_tool_call", R"({"callId":"call-1"})"),
            "ERR Only the overlay can do this.");
  EXPECT_EQ(state_->approvals->waiting.size(), 2u);

  EXPECT_EQ(outcome("overlay", "approve_tool_call", R"({"callId":"call-1"})"), "null");
  EXPECT_EQ(outcome("overlay", "reject_tool_call", R"({"callId":"call-2","reason":null})"), "null");
  EXPECT_EQ(approved->wait_for(5s), std::optional<bool>(true));
  EXPECT_EQ(rejected->wait_for(5s), std::optional<bool>(false));
  EXPECT_TRUE(state_->approvals->waiting.empty());

  // An id that is not waiting (any more) still answers null.
  EXPECT_EQ(outcome("overlay", "approve_tool_call", R"({"callId":"call-1"})"), "null");
  EXPECT_EQ(outcome("overlay", "reject_tool_call", R"({"callId":"nobody"})"), "null");
}

TEST_F(RouterTest, GetConfigAnswersTheRecordInOrderAndKeysOnlyToSettings) {
  // No folder yet: the built-in record, keys in the record's order.
  EXPECT_EQ(outcome("overlay", "get_config"),
            base::json::compact(config::to_json(config::builtin())));

  config::AppConfig stored = config::builtin();
  stored.openai_api_key = "sk-open";
  stored.groq_api_key = "gsk-groq";
  stored.anthropic_api_key = "sk-ant";
  stored.agent = "builtin";
  ASSERT_TRUE(config::save_config(stored));
  const std::string file_before = read(folder() / "config.json");

  EXPECT_EQ(outcome("settings", "get_config"), base::json::compact(config::to_json(stored)));
  config::AppConfig masked = stored;
  masked.openai_api_key = masked.groq_api_key = masked.anthropic_api_key = "";
  for (const char* window : {"overlay", "welcome", "main", "toast"})
    EXPECT_EQ(outcome(window, "get_config"), base::json::compact(config::to_json(masked)))
        << window;
  EXPECT_EQ(read(folder() / "config.json"), file_before);
}

TEST_F(RouterTest, SaveFromSettingsWritesTheFileAndAnnouncesTheModel) {
  const std::string args = config_args([](Json& record) { record["default_model"] = "mistral"; });
  EXPECT_EQ(outcome("settings", "save_config_cmd", args), "null");

  config::AppConfig expected = config::builtin();
  expected.default_model = "mistral";
  const auto reference = root_ / "reference.json";
  ASSERT_TRUE(config::write_config(reference, expected));
  EXPECT_EQ(read(folder() / "config.json"), read(reference));

  auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "");  // every window
  EXPECT_EQ(events[0].event, "config-updated");
  EXPECT_EQ(events[0].payload, Json({{"default_model", "mistral"}}));
}

TEST_F(RouterTest, ASaveThatNamesItsKeysKeepsEveryOtherKeyAsTheFileHoldsIt) {
  // The settings window loaded the built-in record; the file changed since.
  config::AppConfig on_disk = config::builtin();
  on_disk.provider = "ollama";
  on_disk.agent = "builtin";
  on_disk.ollama_base_url = "http://localhost:11500";
  on_disk.agent_models = {{"codex", "gpt-5"}};
  on_disk.default_model = "qwen3";
  ASSERT_TRUE(config::save_config(on_disk));

  const std::string args = config_args([](Json& record) {
    record["provider"] = "managed";
    record["reversal_threshold"] = 5;
    record["default_model"] = "stale";  // the window's old copy, not named
  });
  Json call_args = Json::parse(args);
  call_args["keys"] = Json::array({"provider", "reversal_threshold"});
  EXPECT_EQ(outcome("settings", "save_config_cmd", call_args.dump()), "null");

  config::AppConfig expected = on_disk;
  expected.provider = "managed";
  expected.reversal_threshold = 5;
  EXPECT_EQ(config::load_config(), expected);
  auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Json({{"default_model", "qwen3"}}));

  // A name that is not a key refuses the whole save.
  const std::string before = read(folder() / "config.json");
  call_args["keys"] = Json::array({"reversal_threshold", "ollama_url"});
  EXPECT_EQ(outcome("settings", "save_config_cmd", call_args.dump()),
            "ERR invalid args `keys` for command `save_config_cmd`: `ollama_url` is not a settings "
            "key");
  EXPECT_EQ(read(folder() / "config.json"), before);
}

TEST_F(RouterTest, TheOverlayGetsBackTheScreenshotOfItsContextByTheShakesGeneration) {
  context::set_last_screenshot(7, "/9j/SHOT");
  EXPECT_EQ(outcome("overlay", "context_screenshot", R"({"gen":7})"), R"("/9j/SHOT")");
  // An older context's shake, or one that captured no screenshot: nothing.
  EXPECT_EQ(outcome("overlay", "context_screenshot", R"({"gen":6})"), "null");
  context::set_last_screenshot(8, std::nullopt);
  EXPECT_EQ(outcome("overlay", "context_screenshot", R"({"gen":8})"), "null");
  EXPECT_EQ(outcome("settings", "context_screenshot", R"({"gen":8})"),
            "ERR Only the overlay can do this.");
  EXPECT_EQ(outcome("overlay", "context_screenshot", R"({"gen":-1})").substr(0, 56),
            "ERR invalid args `gen` for command `context_screenshot`:");
}

TEST_F(RouterTest, AFailedSaveAnswersTheSystemTextAndAnnouncesNothing) {
  // The settings folder would have to live under a regular file.
  std::ofstream(root_ / "plain-file") << "x";
  app_test::ScopedEnvironment xdg("XDG_CONFIG_HOME", (root_ / "plain-file").string());
  auto answer = call("settings", "save_config_cmd", config_args());
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  EXPECT_EQ(answer.error().find("invalid args"), std::string::npos);
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(RouterTest, HistoryCommandsReadDeleteAndClear) {
  auto entry = [](std::string id) {
    return history::SessionEntry{.id = std::move(id),
                                 .timestamp = "2025-03-01T08:15:30+00:00",
                                 .content_type = "text",
                                 .context_preview = "",
                                 .query = "q",
                                 .response = "r",
                                 .tool_calls = {}};
  };
  ASSERT_TRUE(history::save_session(entry("old"), 50));
  ASSERT_TRUE(history::save_session(entry("twin"), 50));
  ASSERT_TRUE(history::save_session(entry("twin"), 50));
  ASSERT_TRUE(history::save_session(entry("new"), 50));

  auto listed = call("overlay", "get_history");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0]["id"], "new");
  EXPECT_EQ((*listed)[3]["id"], "old");
  EXPECT_EQ(base::json::compact((*listed)[0]), base::json::compact(history::to_json(entry("new"))));

  EXPECT_EQ(outcome("overlay", "delete_session", R"({"id":"twin"})"), "null");
  EXPECT_EQ(outcome("overlay", "get_history"),
            "[" + base::json::compact(history::to_json(entry("new"))) + "," +
                base::json::compact(history::to_json(entry("old"))) + "]");

  EXPECT_EQ(outcome("settings", "clear_history"), "null");
  EXPECT_EQ(outcome("overlay", "get_history"), "[]");
  EXPECT_EQ(read(folder() / "history.json"), "[]");
}

TEST_F(RouterTest, ADamagedHistorySurvivesADelete) {
  ASSERT_TRUE(base::files::write_atomic(folder() / "history.json", R"([{"id":"x"}])"));
  auto answer = call("overlay", "delete_session", R"({"id":"x"})");
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  EXPECT_EQ(read(folder() / "history.json"), R"([{"id":"x"}])");
  // Said, not shown as an empty history.
  EXPECT_EQ(outcome("overlay", "get_history"),
            "ERR The history file could not be read (missing field `timestamp`), so it is left "
            "as it is and nothing is saved into it. Repair or remove " +
                (folder() / "history.json").string() + " to keep a history again.");
}

TEST_F(RouterTest, PermissionsWithoutADisplayAreBothMissingAndAskingChecksTheKind) {
  app_test::ScopedEnvironment no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(outcome("settings", "mac_permissions"),
            R"({"accessibility":false,"screen_recording":false})");
  EXPECT_EQ(outcome("settings", "mac_ask_permission", R"({"kind":"accessibility"})"), "null");
  EXPECT_EQ(outcome("settings", "mac_ask_permission", R"({"kind":"screen_recording"})"), "null");
  EXPECT_EQ(outcome("settings", "mac_ask_permission", R"({"kind":"Accessibility"})"),
            "ERR There is no such permission.");
}

TEST_F(RouterTest, WindowCommandsWorkTheirWindows) {
  EXPECT_EQ(outcome("settings", "report_reply", R"({"text":"thanks"})"), "null");
  // Signed out: the welcome window comes instead of the settings, and the
  // reply still goes to the settings window.
  EXPECT_EQ(app_->operations("welcome"),
            (std::vector<std::string>{"created", "show", "unminimize", "focus"}));
  EXPECT_EQ(app_->operations("settings"), std::vector<std::string>{"created"});
  auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "settings");
  EXPECT_EQ(events[0].event, "report-reply");
  EXPECT_EQ(events[0].payload, Json("thanks"));

  EXPECT_EQ(outcome("settings", "hide_settings"), "null");
  EXPECT_EQ(app_->operations("settings").back(), "hide");
  EXPECT_EQ(outcome("overlay", "hide_overlay"), "null");
  // The welcome window is still up, so the application keeps the focus.
  EXPECT_TRUE(app_->operations("app").empty());
}

}  // namespace
