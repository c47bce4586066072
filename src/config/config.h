// The user's settings: one record of 33 keys kept as "config.json" in the
// per-user application folder, the once-per-version welcome marker, and the
// pick of the active provider's API key. A missing file is the built-in
// record; a file that exists but does not read as the record is said, and
// nothing that sends the user's text anywhere acts on it (`read_config`).
// Any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace config {

// The remote Hermes server (key "remote"); every key is optional.
struct RemoteHermes {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string key_path;
  std::string command = "hermes";
  std::string folder;

  bool operator==(const RemoteHermes&) const = default;
};

struct AppConfig {
  std::string provider;
  std::string ollama_base_url;
  std::string openai_api_key;
  std::string groq_api_key;
  std::string anthropic_api_key;
  std::string default_model;
  std::string vision_model;
  std::string stt_model;
  std::string system_prompt;
  std::uint64_t reversal_threshold = 0;
  std::uint64_t window_ms = 0;
  std::int32_t min_displacement = 0;
  std::uint64_t cooldown_ms = 0;
  std::uint32_t capture_radius = 0;
  std::uint32_t overlay_width = 0;
  std::uint32_t overlay_height = 0;
  bool enable_tools = true;
  std::vector<std::string> allowed_tool_categories;
  bool always_ask_before_ui_control = false;
  std::uint64_t max_tool_iterations = 10;
  bool auto_dismiss_short_responses = true;
  std::uint64_t auto_dismiss_word_threshold = 40;
  std::uint64_t auto_dismiss_delay_ms = 5000;
  bool quick_actions_enabled = true;
  std::uint64_t history_max_entries = 50;
  std::vector<std::string> read_allowed_roots;
  bool clean_responses = false;
  std::string managed_endpoint;
  std::string agent;
  std::string agent_folder;
  bool hermes_remote = false;
  RemoteHermes remote;
  std::map<std::string, std::string> agent_models;

  bool operator==(const AppConfig&) const = default;
};

// Per-key defaults of the optional keys whose default is not empty/zero/false.
std::string default_provider();
std::string default_ollama_url();
std::vector<std::string> default_tool_categories();
std::vector<std::string> default_read_roots();
std::string default_managed_endpoint();
std::string default_agent();

// The built-in record.
AppConfig builtin();

// Reads a JSON value by the record's rules (exact keys, unknown keys
// skipped, duplicates / wrong types / null / a missing required key refused).
// The error is the reader's description, e.g. "missing field `vision_model`".
Result<AppConfig> from_json(const base::json::Json& value);
Result<RemoteHermes> remote_from_json(const base::json::Json& value);
// Every key, in the record's order.
base::json::OrderedJson to_json(const AppConfig& record);
base::json::OrderedJson to_json(const RemoteHermes& remote);

// True for the name of one of the record's 33 keys.
bool is_key(std::string_view name);
// `stored` with the values of `keys` taken from `given`: what a save writes
// when it sets only these keys and leaves the others as the file holds them.
// Every name must be one of the record's keys; the error names the first
// that is not.
Result<AppConfig> with_keys_from(const AppConfig& stored, const AppConfig& given,
                                 const std::vector<std::string>& keys);

// The per-user application folder: $XDG_CONFIG_HOME/tarvik when that is an
// absolute path, else $HOME/.config/tarvik, else ./tarvik. Computed anew at
// each call; never created here.
std::filesystem::path config_dir();

// The settings to act on: the file's record, or the built-in one when there
// is no file. A file that exists but cannot be read (another owner, a folder
// or pipe in its place) or does not read as the record (truncated, invalid)
// gives the sentence that says so: whatever would go where the settings say
// (a question, a recording, a key) waits until they read or are saved again,
// rather than going where the built-in record says.
Result<AppConfig> read_config();
// The same with the built-in record in place of a damaged file: only for
// showing settings and for merging a save, never for choosing where the
// user's text goes.
AppConfig load_config();
// Writes the record atomically (mode 0600, missing folders created 0700); the
// error is the operating system's text.
Status write_config(const std::filesystem::path& path, const AppConfig& record);
// write_config on "config.json" of config_dir(), with the error as a
// sentence. A settings file there that does not read as the record is first
// kept under a name of its own ("config.json.bad", "config.json.bad.2", ...);
// one that cannot be read at all is never replaced.
// Holds the settings lock (see `update_config`).
Status save_config(const AppConfig& record);

// What a save changed: the settings before it, as the file held them, and
// what it wrote.
struct Saved {
  AppConfig before;
  AppConfig after;
};
// Saves `given`, or only its `keys` over what the file holds when the save
// runs. The read, the merge and the write hold the settings lock, shared
// with other processes (a second instance, tarvik-ipc), so two saves of
// different keys at once both land. Waiting too long for it is said. An
// API key it sets that could never be sent is refused (`check_keys`).
Result<Saved> update_config(const AppConfig& given,
                            const std::optional<std::vector<std::string>>& keys);

// Removes the temporary files that saves cut short (a crash, a power cut)
// left in the application folder `folder` (config_dir()). Called once at start.
void remove_leftover_temporaries(const std::filesystem::path& folder);

// True when the welcome window is due for `version`; records the version.
bool welcome_due(std::string_view version);

// The API key of the configured provider ("" for managed, ollama, others).
std::string active_api_key(const AppConfig& record);

// A key or an address as it is kept and used: without the white space a
// paste brings around it (a line feed after a key, a space after an
// address). The record's three keys and the Ollama address read this way,
// from the file and from a save; a key or address that comes with a request
// is cleaned with it too.
std::string_view cleaned_value(std::string_view value);

// Why the API key of `provider` ("groq", "openai", "anthropic") cannot be
// sent in a request header, as a sentence that names the key: it holds a
// line break or another control character. Nothing when it can.
std::optional<std::string> unsendable_key(std::string_view provider, std::string_view key);
// The sentence for the first of the record's three keys that cannot be
// sent, among the settings `only` names when given.
Status check_keys(const AppConfig& record,
                  const std::optional<std::vector<std::string>>& only = std::nullopt);

// True when a save from `before` to `after` must restart the outside agent:
// `agent`, `agent_folder`, `hermes_remote`, `remote` or `agent_models` differ.
bool agent_settings_differ(const AppConfig& before, const AppConfig& after);

}  // namespace config
