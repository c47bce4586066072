// Settings: the record's reading rules, the exact file layout, where the
// folder is, loading fall-backs, saving (keeping damaged files, never
// replacing one it cannot read, through links), what may stand in the
// settings file's place, leftovers of interrupted saves, the welcome marker
// and the small decisions made on a record. Each test gets
// its own throw-away folder through XDG_CONFIG_HOME.
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>

#include "../support/scoped_environment.h"
#include "base/endpoints.h"
#include "base/files.h"
#include "base/process.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;

using test_support::ScopedEnvironment;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    xdg_.emplace("XDG_CONFIG_HOME", (root_ / "xdg").string());
    home_.emplace("HOME", "/home/tester");
  }
  void TearDown() override {
    xdg_.reset();
    home_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path folder() const { return root_ / "xdg" / "tarvik"; }
  void put(const std::string& name, std::string_view text) {
    ASSERT_TRUE(base::files::write_atomic(folder() / name, text).has_value());
  }
  std::string get(const std::string& name) const {
    auto text = base::files::read_all(folder() / name);
    return text ? *text : "<missing>";
  }

  fs::path root_;
  std::optional<ScopedEnvironment> xdg_;
  std::optional<ScopedEnvironment> home_;
};

// The ten keys every stored object must hold, with their built-in values.
constexpr std::string_view kRequiredOnly = R"({
  "default_model": "llama3.2",
  "vision_model": "",
  "system_prompt": "You are a helpful AI assistant. Be concise and direct.",
  "reversal_threshold": 3,
  "window_ms": 600,
  "min_displacement": 30,
  "cooldown_ms": 2000,
  "capture_radius": 350,
  "overlay_width": 440,
  "overlay_height": 520
})";

// A record in which every key differs from the built-in record.
config::AppConfig every_key_changed() {
  config::AppConfig record;
  record.provider = "anthropic";
  record.ollama_base_url = "http://10.0.0.2:11434";
  record.openai_api_key = "sk-open";
  record.groq_api_key = "gsk-groq";
  record.anthropic_api_key = "sk-ant";
  record.default_model = "claude-sonnet";
  record.vision_model = "llava";
  record.stt_model = "whisper-large-v3";
  record.system_prompt = "Réponds \"brièvement\".\n\tMerci ☕";
  record.reversal_threshold = 18446744073709551615ull;
  record.window_ms = 900;
  record.min_displacement = -2147483647 - 1;
  record.cooldown_ms = 1;
  record.capture_radius = 4294967295u;
  record.overlay_width = 1;
  record.overlay_height = 2;
  record.enable_tools = false;
  record.allowed_tool_categories = {};
  record.always_ask_before_ui_control = true;
  record.max_tool_iterations = 3;
  record.auto_dismiss_short_responses = false;
  record.auto_dismiss_word_threshold = 7;
  record.auto_dismiss_delay_ms = 8;
  record.quick_actions_enabled = false;
  record.history_max_entries = 0;
  record.read_allowed_roots = {"/srv/a", "/srv/b"};
  record.clean_responses = true;
  record.managed_endpoint = "https://example.test/api";
  record.agent = "hermes";
  record.agent_folder = "/work/agents";
  record.hermes_remote = true;
  record.remote = {.host = "box.example",
                   .port = 2222,
                   .user = "me",
                   .key_path = "/k",
                   .command = "h2",
                   .folder = "/w"};
  record.agent_models = {{"codex", "o3"}, {"claude", "sonnet"}};
  return record;
}

TEST_F(SettingsTest, BuiltInRecordIsWrittenInTheExactFileLayout) {
  ASSERT_TRUE(config::save_config(config::builtin()).has_value());
  // The hosted address is the one the build was configured with; in a build
  // left unconfigured it names a reserved ".invalid" host.
  std::string hosted = base::endpoints::built_in().hosted_fallback;
  if (hosted.ends_with(".invalid/api")) {
    EXPECT_EQ(hosted, "https://hosted.tarvik.invalid/api");
  }
  std::string expected = R"({
  "provider": "managed",
  "ollama_base_url": "http://localhost:11434",
  "openai_api_key": "",
  "groq_api_key": "",
  "anthropic_api_key": "",
  "default_model": "llama3.2",
  "vision_model": "",
  "stt_model": "",
  "system_prompt": "You are a helpful AI assistant. Be concise and direct.",
  "reversal_threshold": 3,
  "window_ms": 600,
  "min_displacement": 30,
  "cooldown_ms": 2000,
  "capture_radius": 350,
  "overlay_width": 440,
  "overlay_height": 520,
  "enable_tools": true,
  "allowed_tool_categories": [
    "Screen",
    "Clipboard",
    "FileRead",
    "FileWrite",
    "Browser",
    "Shell",
    "UIControl"
  ],
  "always_ask_before_ui_control": false,
  "max_tool_iterations": 10,
  "auto_dismiss_short_responses": true,
  "auto_dismiss_word_threshold": 40,
  "auto_dismiss_delay_ms": 5000,
  "quick_actions_enabled": true,
  "history_max_entries": 50,
  "read_allowed_roots": [
    "/home/tester"
  ],
  "clean_responses": false,
  "managed_endpoint": "HOSTED",
  "agent": "builtin",
  "agent_folder": "",
  "hermes_remote": false,
  "remote": {
    "host": "",
    "port": 22,
    "user": "",
    "key_path": "",
    "command": "hermes",
    "folder": ""
  },
  "agent_models": {}
})";
  expected.replace(expected.find("HOSTED"), 6, hosted);
  EXPECT_EQ(get("config.json"), expected);
}

TEST_F(SettingsTest, WrittenTextSortsAgentModelsKeepsUnicodeAndEscapesControls) {
  config::AppConfig record = every_key_changed();
  record.system_prompt = "Réponds \"vite\"\\\n\t\x01☕";
  ASSERT_TRUE(config::save_config(record).has_value());
  std::string text = get("config.json");
  EXPECT_NE(text.find("  \"system_prompt\": \"Réponds \\\"vite\\\"\\\\\\n\\t\\u0001☕\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"allowed_tool_categories\": [],\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find("  \"agent_models\": {\n    \"claude\": \"sonnet\",\n    \"codex\": \"o3\"\n  }"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"min_displacement\": -2147483648,\n"), std::string::npos) << text;
}

TEST_F(SettingsTest, EveryKeySurvivesASaveAndALoad) {
  config::AppConfig record = every_key_changed();
  ASSERT_TRUE(config::save_config(record).has_value());
  EXPECT_EQ(config::load_config(), record);
}

TEST_F(SettingsTest, ReadingRulesDecideWhatAnObjectReadsAs) {
  struct Case {
    const char* what;
    const char* patch;  // keys set over the ten required ones
    std::vector<std::string> removed;
    std::optional<std::string> error;  // nullopt: the object reads
    std::function<void(config::AppConfig&)> expected_change;
  };
  const std::vector<Case> cases = {
      {"only the required keys", "{}", {}, std::nullopt, [](auto&) {}},
      {"missing vision_model", "{}", {"vision_model"}, "missing field `vision_model`", nullptr},
      {"first missing key in record order",
       "{}",
       {"overlay_height", "system_prompt"},
       "missing field `system_prompt`",
       nullptr},
      {"a wrong type is reported before a missing key",
       R"({"window_ms": "600"})",
       {"default_model"},
       "invalid type: string \"600\", expected u64",
       nullptr},
      {"null text", R"({"provider": null})", {}, "invalid type: null, expected a string", nullptr},
      {"null in a list",
       R"({"read_allowed_roots": ["/a", null]})",
       {},
       "invalid type: null, expected a string",
       nullptr},
      {"number in a list",
       R"({"allowed_tool_categories": [1]})",
       {},
       "invalid type: integer `1`, expected a string",
       nullptr},
      {"null model of an agent",
       R"({"agent_models": {"claude": null}})",
       {},
       "invalid type: null, expected a string",
       nullptr},
      {"boolean as text",
       R"({"enable_tools": "yes"})",
       {},
       "invalid type: string \"yes\", expected a boolean",
       nullptr},
      {"negative min_displacement",
       R"({"min_displacement": -5})",
       {},
       std::nullopt,
       [](auto& record) { record.min_displacement = -5; }},
      {"negative capture_radius",
       R"({"capture_radius": -5})",
       {},
       "invalid value: integer `-5`, expected u32",
       nullptr},
      {"fraction in window_ms",
       R"({"window_ms": 600.5})",
       {},
       "invalid type: floating point `600.5`, expected u64",
       nullptr},
      {"exponent in window_ms",
       R"({"window_ms": 6e2})",
       {},
       "invalid type: floating point `600.0`, expected u64",
       nullptr},
      {"u32 overflow",
       R"({"overlay_width": 4294967296})",
       {},
       "invalid value: integer `4294967296`, expected u32",
       nullptr},
      {"empty remote takes its defaults", R"({"remote": {}})", {}, std::nullopt, [](auto&) {}},
      {"partial remote",
       R"({"remote": {"host": "h", "colour": [null]}})",
       {},
       std::nullopt,
       [](auto& record) { record.remote.host = "h"; }},
      {"remote port out of range",
       R"({"remote": {"port": 70000}})",
       {},
       "invalid value: integer `70000`, expected u16",
       nullptr},
      {"remote as text",
       R"({"remote": "h"})",
       {},
       "invalid type: string \"h\", expected struct RemoteHermes",
       nullptr},
      {"unknown keys whatever their value",
       R"({"theme": null, "Provider": 5})",
       {},
       std::nullopt,
       [](auto&) {}},
      {"agent models read",
       R"({"agent_models": {"codex": "o3", "claude": "sonnet"}})",
       {},
       std::nullopt,
       [](auto& record) {
         record.agent_models = {{"claude", "sonnet"}, {"codex", "o3"}};
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    Json value = *base::json::parse_strict(kRequiredOnly);
    Json patch = *base::json::parse_strict(test.patch);
    for (const auto& [key, element] : patch.items()) value[key] = element;
    for (const auto& key : test.removed) value.erase(key);
    auto record = config::from_json(value);
    if (test.error) {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error(), *test.error);
    } else {
      ASSERT_TRUE(record.has_value()) << record.error();
      config::AppConfig expected = config::builtin();
      test.expected_change(expected);
      EXPECT_EQ(*record, expected);
    }
  }
}

TEST_F(SettingsTest, NonObjectsAreRefusedByName) {
  EXPECT_EQ(config::from_json(Json::array()).error(),
            "invalid type: sequence, expected struct AppConfig");
  EXPECT_EQ(config::from_json(Json()).error(), "invalid type: null, expected struct AppConfig");
}

TEST_F(SettingsTest, LoadingFallsBackToTheBuiltInRecord) {
  const std::string required(kRequiredOnly);
  // The required keys with `patch` set over them and `removed` taken out.
  auto stored = [](const char* patch, std::vector<std::string> removed = {}) {
    Json value = *base::json::parse_strict(kRequiredOnly);
    Json changes = *base::json::parse_strict(patch);
    for (const auto& [key, element] : changes.items()) value[key] = element;
    for (const auto& key : removed) value.erase(key);
    return value.dump();
  };
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::function<void(config::AppConfig&)> expected_change;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, [](auto&) {}},
      {"empty object", "{}", [](auto&) {}},
      {"empty file", "", [](auto&) {}},
      {"text after the object", required + " x", [](auto&) {}},
      {"two objects", required + required, [](auto&) {}},
      {"a list", "[]", [](auto&) {}},
      {"a duplicate key", R"({"window_ms": 1, )" + required.substr(1), [](auto&) {}},
      {"a duplicate key inside a known key's value",
       R"({"remote": {"host": "a", "host": "b"}, "agent": "builtin", "provider": "groq", )" +
           required.substr(1),
       [](auto&) {}},
      {"a duplicate key inside an unknown key's value is skipped with it",
       R"({"theme": {"dark": true, "dark": [{"x": 1, "x": 2}]}, "agent": "builtin", )"
       R"("provider": "groq", )" +
           required.substr(1),
       [](auto& record) { record.provider = "groq"; }},
      {"invalid UTF-8", "{\"agent\": \"\xff\", " + required.substr(1), [](auto&) {}},
      {"missing system_prompt hides the API keys",
       stored(R"({"provider": "groq", "agent": "builtin", "groq_api_key": "gsk"})",
              {"system_prompt"}),
       [](auto&) {}},
      {"no agent key: provider is managed",
       stored(R"({"provider": "groq", "groq_api_key": "gsk", "default_model": "m"})"),
       [](auto& record) {
         record.default_model = "m";
         record.groq_api_key = "gsk";
       }},
      {"agent key: provider kept",
       stored(R"({"provider": "groq", "agent": "builtin", "default_model": "m"})"),
       [](auto& record) {
         record.default_model = "m";
         record.provider = "groq";
       }},
  };
  // The cases whose file reads as the record (or is missing).
  const std::set<std::string> kReads = {
      "no file", "a duplicate key inside an unknown key's value is skipped with it",
      "no agent key: provider is managed", "agent key: provider kept"};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    std::error_code ignored;
    fs::remove(folder() / "config.json", ignored);
    if (test.file) put("config.json", *test.file);
    config::AppConfig expected = config::builtin();
    test.expected_change(expected);
    EXPECT_EQ(config::load_config(), expected);
    // What may be acted on: a file that does not read as the record is
    // said, never taken for the built-in record.
    auto acted_on = config::read_config();
    if (kReads.contains(test.what)) {
      EXPECT_EQ(acted_on, Result<config::AppConfig>(expected));
    } else {
      ASSERT_FALSE(acted_on.has_value());
      EXPECT_TRUE(acted_on.error().starts_with("The settings file could not be read ("))
          << acted_on.error();
      EXPECT_TRUE(acted_on.error().ends_with(
          "), so nothing is sent until it is fixed or the settings are saved again."))
          << acted_on.error();
    }
    // Loading never rewrites the file.
    EXPECT_EQ(get("config.json"), test.file.value_or("<missing>"));
  }
}

TEST_F(SettingsTest, FirstSaveCreatesPrivateFolderAndFile) {
  ASSERT_FALSE(fs::exists(folder()));
  ASSERT_TRUE(config::save_config(config::builtin()).has_value());
  struct stat info;
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder() / "config.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(folder() / "config.json.bad"));
}

TEST_F(SettingsTest, SaveKeepsEachDamagedFileUnderItsOwnName) {
  const std::string damaged = R"({"groq_api_key": "gsk-typed-by-hand", "window_ms": 600,})";
  put("config.json", damaged);
  ASSERT_TRUE(config::save_config(config::builtin()).has_value());
  EXPECT_EQ(get("config.json.bad"), damaged);
  EXPECT_EQ(config::load_config(), config::builtin());

  // A later save over a good file leaves the kept copy alone.
  config::AppConfig changed = config::builtin();
  changed.default_model = "mistral";
  ASSERT_TRUE(config::save_config(changed).has_value());
  EXPECT_EQ(get("config.json.bad"), damaged);

  // The same damage again makes no second copy and does not rewrite the first.
  struct stat before, after;
  put("config.json", damaged);
  ASSERT_EQ(::stat((folder() / "config.json.bad").c_str(), &before), 0);
  ASSERT_TRUE(config::save_config(changed).has_value());
  ASSERT_EQ(::stat((folder() / "config.json.bad").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(fs::exists(folder() / "config.json.bad.2"));

  // New damage goes to a new name; the first copy keeps its keys.
  const std::string other = R"({"openai_api_key": "sk-second", "default_model": null})";
  put("config.json", other);
  ASSERT_TRUE(config::save_config(changed).has_value());
  EXPECT_EQ(get("config.json.bad"), damaged);
  EXPECT_EQ(get("config.json.bad.2"), other);
  const std::string third = "{";
  put("config.json", third);
  ASSERT_TRUE(config::save_config(changed).has_value());
  EXPECT_EQ(get("config.json.bad.3"), third);
  EXPECT_EQ(config::load_config(), changed);
}

TEST_F(SettingsTest, SaveDropsKeysTheRecordDoesNotKnow) {
  put("config.json", R"({"theme": {"name": "dark", "name": "light"}, "agent": "builtin", )" +
                         std::string(kRequiredOnly).substr(1));
  ASSERT_TRUE(config::save_config(config::load_config()).has_value());
  EXPECT_EQ(get("config.json").find("theme"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder() / "config.json.bad"));
}

TEST_F(SettingsTest, SaveIntoAFolderThatCannotBeCreatedAnswersASentence) {
  ASSERT_TRUE(base::files::write_atomic(root_ / "plain-file", "x").has_value());
  ScopedEnvironment xdg("XDG_CONFIG_HOME", (root_ / "plain-file").string());
  auto saved = config::save_config(config::builtin());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "The settings could not be saved: Not a directory.");
}

// Things that can stand where the settings file should be. Each is neither
// waited on nor read whole: loading gives the built-in record at once, and a
// save leaves it in place and says why.
TEST_F(SettingsTest, ASettingsFileThatIsNoRegularFileIsNeitherReadNorReplaced) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
    bool pipe;
  };
  const std::vector<Case> cases = {
      {"a named pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "Not a regular file", true},
      {"a link to an endless device",
       [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, "Not a regular file",
       false},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, "Not a regular file",
       false},
      {"a file larger than any settings file",
       [](const fs::path& at) {
         ASSERT_TRUE(base::files::write_atomic(at, "{}").has_value());
         fs::resize_file(at, 64u << 20);
       },
       "File too large", false},
  };
  ASSERT_TRUE(base::files::create_folders(folder()).has_value());
  const fs::path path = folder() / "config.json";
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    fs::remove_all(path);
    test.make(path);
    const auto type = fs::symlink_status(path).type();
    // Each call runs on its own thread, so a wait on the pipe fails the test
    // instead of hanging it; opening the pipe's other end then lets it go.
    auto bounded = [&](auto call) {
      auto future = std::async(std::launch::async, call);
      if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited on the file";
        if (test.pipe) ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      }
      return future.get();
    };
    EXPECT_EQ(bounded([] { return config::load_config(); }), config::builtin());
    EXPECT_EQ(bounded([] { return config::read_config(); }),
              Result<config::AppConfig>(fail(fmt::format(
                  "The settings file could not be read ({}), so nothing is sent until it is "
                  "fixed or the settings are saved again.",
                  test.reason))));
    auto saved = bounded([] { return config::save_config(config::builtin()); });
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), fmt::format("The settings file could not be read ({}), so it was "
                                         "left as it is.",
                                         test.reason));
    EXPECT_EQ(fs::symlink_status(path).type(), type);
  }
}

// The settings file a `sudo` run left owned by root: the user's process can
// replace it (the folder is the user's) but cannot read it, so a save would
// destroy the keys in it unseen. The real tarvik-ipc runs as an ordinary user
// (root drops to "nobody" for it, since root reads every file).
TEST_F(SettingsTest, ASettingsFileTheUserCannotReadIsNotReplaced) {
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  ASSERT_TRUE(base::files::create_folders(folder()).has_value());
  const std::string secret = R"({"groq_api_key": "gsk-only-root-can-read"})";
  put("config.json", secret);
  if (root) {
    for (const fs::path& at : {root_, root_ / "xdg"}) fs::permissions(at, fs::perms(0755));
    ASSERT_EQ(::chown(folder().c_str(), kNobody, kNobody), 0);
  } else {
    fs::permissions(folder() / "config.json", fs::perms::none);
  }
  base::process::Spec spec;
  if (root) {
    spec.program = "setpriv";
    spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", TARVIK_IPC_PATH};
  } else {
    spec.program = TARVIK_IPC_PATH;
  }
  const std::string save = fmt::format(R"({{"config":{}}})", kRequiredOnly);
  spec.args.insert(spec.args.end(), {"--window", "settings", "save_config_cmd", save});
  spec.set_env = {{"XDG_CONFIG_HOME", (root_ / "xdg").string()}, {"HOME", folder().string()}};
  spec.unset_env = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  auto finished = base::process::run(spec, "", std::chrono::seconds(60));
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(finished->output,
            "ERR The settings file could not be read (Permission denied), so it was left as it "
            "is.\n")
      << finished->error;
  EXPECT_EQ(finished->exit.code, std::optional<int>(1));
  // Nor is anything sent where the built-in record would send it.
  spec.args.resize(spec.args.size() - 4);
  spec.args.insert(spec.args.end(), {"--window", "settings", "list_models"});
  finished = base::process::run(spec, "", std::chrono::seconds(60));
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(finished->output,
            "ERR The settings file could not be read (Permission denied), so nothing is sent "
            "until it is fixed or the settings are saved again.\n")
      << finished->error;
  fs::permissions(folder() / "config.json", fs::perms(0600));
  EXPECT_EQ(get("config.json"), secret);
}

// A settings file kept elsewhere (a dotfiles folder) and linked in: the save
// replaces the file the link leads to, in that file's folder, and the link
// stays a link.
TEST_F(SettingsTest, SaveThroughALinkReplacesTheLinkedFileAndKeepsTheLink) {
  struct Case {
    const char* what;
    std::string link_text;  // what the link says, relative to the settings folder
    bool target_exists;
  };
  const std::vector<Case> cases = {
      {"relative link to an existing file", "../../dotfiles/tarvik.json", true},
      {"absolute link to a file not made yet", (root_ / "dotfiles" / "new.json").string(), false},
  };
  ASSERT_TRUE(base::files::create_folders(folder()).has_value());
  ASSERT_TRUE(base::files::create_folders(root_ / "dotfiles").has_value());
  config::AppConfig record = every_key_changed();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const fs::path link = folder() / "config.json";
    fs::remove(link);
    fs::create_symlink(test.link_text, link);
    const fs::path target = fs::weakly_canonical(folder() / test.link_text);
    if (test.target_exists) {
      ASSERT_TRUE(base::files::write_atomic(target, std::string(kRequiredOnly)).has_value());
    }
    ASSERT_TRUE(config::save_config(record).has_value());
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link).string(), test.link_text);
    EXPECT_EQ(config::load_config(), record);
    EXPECT_EQ(*base::files::read_all(target), *base::files::read_all(link));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
    // Nothing was left beside the link or beside the file.
    for (const fs::path& at : {folder(), root_ / "dotfiles"})
      for (const auto& entry : fs::directory_iterator(at))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
    record.default_model += "+";
  }
}

TEST_F(SettingsTest, LeftoversOfInterruptedSavesAreRemovedAndNothingElse) {
  ASSERT_TRUE(base::files::create_folders(folder()).has_value());
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* name;
    bool directory;
    bool recent;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".config.json.tmp-Ab3xYz", false, false, true},
      {".history.json.tmp-000000", false, false, true},
      {".config.json.tmp-Ab3xYq", false, true, false},  // a save in progress elsewhere
      {"config.json.tmp-Ab3xYz", false, false, false},  // no leading dot: not ours
      {".config.json.tmp-Ab3xY", false, false, false},  // five characters
      {".config.json.tmp-Ab3x-z", false, false, false},
      {".notes.tmp-Ab3xYz", true, false, false},  // a folder
      {"config.json", false, false, false},
  };
  for (const auto& test : cases) {
    const fs::path at = folder() / test.name;
    if (test.directory)
      fs::create_directory(at);
    else
      put(test.name, "x");
    if (!test.recent) fs::last_write_time(at, old);
  }
  config::remove_leftover_temporaries(folder());
  for (const auto& test : cases)
    EXPECT_EQ(fs::exists(folder() / test.name), !test.removed) << test.name;
  // A missing folder is no error.
  config::remove_leftover_temporaries(root_ / "missing");
}

TEST_F(SettingsTest, FolderAndReadRootFollowTheEnvironment) {
  struct passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const std::string database_home = user->pw_dir;
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    fs::path folder;
    std::vector<std::string> read_roots;
  };
  const std::vector<Case> cases = {
      {"/x/conf", "/home/a", "/x/conf/tarvik", {"/home/a"}},
      {"", "/home/a", "/home/a/.config/tarvik", {"/home/a"}},
      {"relative/conf", "/home/a", "/home/a/.config/tarvik", {"/home/a"}},
      {"./conf", std::nullopt, database_home + "/.config/tarvik", {database_home}},
      {std::nullopt, "/home/a", "/home/a/.config/tarvik", {"/home/a"}},
      {std::nullopt, "", database_home + "/.config/tarvik", {database_home}},
      {std::nullopt, std::nullopt, database_home + "/.config/tarvik", {database_home}},
      {std::nullopt,
       "/home/b\xff\xe2\x98",
       "/home/b\xff\xe2\x98/.config/tarvik",
       {"/home/b\uFFFD\uFFFD"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.folder.string());
    ScopedEnvironment xdg("XDG_CONFIG_HOME", test.xdg);
    ScopedEnvironment home("HOME", test.home);
    EXPECT_EQ(config::config_dir(), test.folder);
    EXPECT_EQ(config::default_read_roots(), test.read_roots);
    EXPECT_EQ(config::builtin().read_allowed_roots, test.read_roots);
  }
}

TEST_F(SettingsTest, WelcomeIsDueOncePerVersion) {
  struct Case {
    const char* what;
    std::optional<std::string> marker;
    bool due;
  };
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, true},
      {"same version", "0.5.0", false},
      {"same version with a line break", "0.5.0\n", false},
      {"older version", "0.4.9", true},
      {"empty marker", "", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    std::error_code ignored;
    fs::remove(folder() / "welcome_version", ignored);
    if (test.marker) put("welcome_version", *test.marker);
    EXPECT_EQ(config::welcome_due("0.5.0"), test.due);
    EXPECT_EQ(get("welcome_version"), test.due ? "0.5.0" : *test.marker);
    EXPECT_FALSE(config::welcome_due("0.5.0"));
  }
}

TEST_F(SettingsTest, ActiveApiKeyFollowsTheExactProviderName) {
  config::AppConfig record = config::builtin();
  record.groq_api_key = "g";
  record.openai_api_key = "o";
  record.anthropic_api_key = "a";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"groq", "g"},  {"openai", "o"}, {"anthropic", "a"}, {"managed", ""},
      {"ollama", ""}, {"Groq", ""},    {"groq ", ""},      {"", ""},
  };
  for (const auto& [provider, key] : cases) {
    record.provider = provider;
    EXPECT_EQ(config::active_api_key(record), key) << provider;
  }
}

TEST_F(SettingsTest, KeysAndTheOllamaAddressLoseThePastedWhiteSpaceAroundThem) {
  config::AppConfig record = config::builtin();
  record.groq_api_key = "gsk_1\n";
  record.openai_api_key = " sk-2\r\n";
  record.anthropic_api_key = "\tsk-ant-3 ";
  record.ollama_base_url = "http://127.0.0.1:11434 ";
  record.system_prompt = " Kept as written.\n";
  auto read =
      config::from_json(base::json::Json::parse(base::json::compact(config::to_json(record))));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->groq_api_key, "gsk_1");
  EXPECT_EQ(read->openai_api_key, "sk-2");
  EXPECT_EQ(read->anthropic_api_key, "sk-ant-3");
  EXPECT_EQ(read->ollama_base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(read->system_prompt, " Kept as written.\n");
  // As the file holds them, and as a save writes them.
  put("config.json", base::json::pretty(config::to_json(record)));
  EXPECT_EQ(config::read_config()->groq_api_key, "gsk_1");
  ASSERT_TRUE(config::update_config(*read, std::nullopt));
  EXPECT_NE(get("config.json").find("\"gsk_1\""), std::string::npos);
}

TEST_F(SettingsTest, AKeyThatCannotBeAHeaderIsRefusedByNameAndBlocksNoOtherSave) {
  struct Case {
    const char* setting;
    std::string key;
    std::optional<std::string> refusal;
  };
  auto named = [](const char* name) {
    return fmt::format(
        "The {} API key in Settings holds a line break or another control character, so it "
        "cannot be sent. Paste the key again.",
        name);
  };
  const Case cases[] = {
      {"groq_api_key", "gsk_a\ngsk_b", named("Groq")},
      {"openai_api_key", "sk-a\rb", named("OpenAI")},
      {"anthropic_api_key", std::string("sk\0ant", 6), named("Anthropic")},
      {"openai_api_key", "sk-\x7F", named("OpenAI")},
      {"groq_api_key", "gsk with spaces\tand a tab", std::nullopt},
      {"groq_api_key", "gsk_\xC3\xA9", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.setting);
    config::AppConfig given = config::builtin();
    if (std::string_view(test.setting) == "groq_api_key") given.groq_api_key = test.key;
    if (std::string_view(test.setting) == "openai_api_key") given.openai_api_key = test.key;
    if (std::string_view(test.setting) == "anthropic_api_key") given.anthropic_api_key = test.key;
    auto saved = config::update_config(given, std::vector<std::string>{test.setting});
    if (!test.refusal) {
      EXPECT_TRUE(saved) << saved.error();
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), *test.refusal);
  }
  // A bad key the file already holds (written by hand) does not stop a save
  // of something else, and a whole-record save names it.
  config::AppConfig stored = config::builtin();
  stored.groq_api_key = "gsk_a\ngsk_b";
  put("config.json", base::json::pretty(config::to_json(stored)));
  config::AppConfig given = stored;
  given.default_model = "other";
  EXPECT_TRUE(config::update_config(given, std::vector<std::string>{"default_model"}));
  EXPECT_EQ(config::read_config()->default_model, "other");
  EXPECT_EQ(config::update_config(given, std::nullopt).error(), named("Groq"));
}

TEST_F(SettingsTest, OnlyAgentSettingsRestartTheAgent) {
  struct Case {
    const char* what;
    std::function<void(config::AppConfig&)> change;
    bool differ;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, false},
      {"default_model", [](auto& r) { r.default_model = "other"; }, false},
      {"API key and provider",
       [](auto& r) {
         r.provider = "groq";
         r.groq_api_key = "k";
       },
       false},
      {"agent", [](auto& r) { r.agent = "codex"; }, true},
      {"agent_folder", [](auto& r) { r.agent_folder = "/w"; }, true},
      {"hermes_remote", [](auto& r) { r.hermes_remote = true; }, true},
      {"remote port", [](auto& r) { r.remote.port = 2222; }, true},
      {"remote host letter case", [](auto& r) { r.remote.host = "Box"; }, true},
      {"one agent model", [](auto& r) { r.agent_models["claude"] = "opus"; }, true},
  };
  config::AppConfig before = config::builtin();
  before.remote.host = "box";
  before.agent_models = {{"claude", "sonnet"}};
  for (const auto& test : cases) {
    config::AppConfig after = before;
    test.change(after);
    EXPECT_EQ(config::agent_settings_differ(before, after), test.differ) << test.what;
  }
}

}  // namespace

namespace {

// Two settings windows (the program and tarvik-ipc, or two instances) save
// different keys at the same moment, each through the real router in a
// process of its own: both answer OK and both changes are in the file, in
// every round.
TEST_F(SettingsTest, TwoProcessesSavingDifferentKeysAtOnceBothLand) {
  ASSERT_TRUE(config::save_config(config::builtin()).has_value());
  auto save = [&](const std::string& key, const config::AppConfig& record) {
    base::process::Spec spec{
        .program = TARVIK_IPC_PATH,
        .args = {"--window", "settings", "save_config_cmd",
                 base::json::compact(Json{{"config", base::json::to_sorted(config::to_json(record))},
                                          {"keys", Json::array({key})}})},
        .set_env = {{"XDG_CONFIG_HOME", (root_ / "xdg").string()}},
        .unset_env = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"},
    };
    return std::async(std::launch::async, [spec = std::move(spec)]() mutable {
      auto finished = base::process::run(std::move(spec), "", std::chrono::seconds(60));
      return finished ? finished->output : "<" + finished.error() + ">";
    });
  };
  constexpr int kRounds = 12;
  int both = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    config::AppConfig prompt = config::builtin();
    prompt.system_prompt = fmt::format("prompt of round {}", round);
    config::AppConfig width = config::builtin();
    width.overlay_width = 500 + static_cast<std::uint32_t>(round);
    auto first = save("system_prompt", prompt);
    auto second = save("overlay_width", width);
    // Each save tells the windows of the change, then answers.
    const std::string first_output = first.get(), second_output = second.get();
    EXPECT_TRUE(first_output.ends_with("\nOK null\n")) << first_output;
    EXPECT_TRUE(second_output.ends_with("\nOK null\n")) << second_output;
    auto stored = config::read_config();
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->system_prompt, prompt.system_prompt);
    EXPECT_EQ(stored->overlay_width, width.overlay_width);
    both += stored->system_prompt == prompt.system_prompt &&
            stored->overlay_width == width.overlay_width;
  }
  EXPECT_EQ(both, kRounds);
}

// The lock is the settings' own: a save that cannot get it in time says so
// and leaves the file as it was.
TEST_F(SettingsTest, ASaveThatCannotTakeTheLockSaysSoAndChangesNothing) {
  ASSERT_TRUE(config::save_config(config::builtin()).has_value());
  const std::string before = get("config.json");
  auto held = base::files::FileLock::acquire(folder() / "config.lock", std::chrono::seconds(1));
  ASSERT_TRUE(held.has_value()) << held.error();
  config::AppConfig changed = config::builtin();
  changed.system_prompt = "new";
  auto saved = config::update_config(changed, std::vector<std::string>{"system_prompt"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "The settings could not be saved: Another process kept it locked.");
  EXPECT_EQ(get("config.json"), before);
}

}  // namespace
