// The settings file: reading the record by its rules (exact keys, ten of them
// required, every other one with its own default), writing it back with every
// key in a fixed layout, finding the per-user folder, and the welcome marker.
// A settings file is never lost to a save: one that no longer reads as the
// record (a hand edit gone wrong) is first kept beside it under a name of its
// own ("config.json.bad", then "config.json.bad.2", ...), and one that cannot
// be read at all (owned by another user, a pipe in its place) is left alone
// and the save answers why.
#include "config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "base/endpoints.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace config {
namespace {

namespace json = base::json;
using Json = json::Json;

constexpr const char* kSettingsFile = "config.json";
constexpr const char* kDamagedCopyFile = "config.json.bad";
constexpr const char* kWelcomeFile = "welcome_version";
// Held by every save from its read of the file to its rename.
constexpr const char* kSettingsLockFile = "config.lock";
// Far above any real settings file (a few kilobytes); a larger one is not
// ours to load into memory.
constexpr std::size_t kSettingsLimit = 4u << 20;
constexpr std::size_t kWelcomeLimit = 4096;
// Damaged copies kept at most; past that a save over damage is refused.
constexpr int kMaxDamagedCopies = 100;
// A temporary file this old is no save in progress, only one cut short.
constexpr std::chrono::seconds kStaleTemporaryAge{60};

// The record's keys, in its order.
constexpr std::string_view kKeys[] = {
    "provider",
    "ollama_base_url",
    "openai_api_key",
    "groq_api_key",
    "anthropic_api_key",
    "default_model",
    "vision_model",
    "stt_model",
    "system_prompt",
    "reversal_threshold",
    "window_ms",
    "min_displacement",
    "cooldown_ms",
    "capture_radius",
    "overlay_width",
    "overlay_height",
    "enable_tools",
    "allowed_tool_categories",
    "always_ask_before_ui_control",
    "max_tool_iterations",
    "auto_dismiss_short_responses",
    "auto_dismiss_word_threshold",
    "auto_dismiss_delay_ms",
    "quick_actions_enabled",
    "history_max_entries",
    "read_allowed_roots",
    "clean_responses",
    "managed_endpoint",
    "agent",
    "agent_folder",
    "hermes_remote",
    "remote",
    "agent_models",
};

bool known_key(std::string_view key) {
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// The settings text as JSON: the values of keys the record does not know are
// skipped unread, whatever they hold.
Result<Json> parse_settings(std::string_view text) {
  return json::parse_strict_record(text, known_key);
}

// An environment variable, when it is set and not empty.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The home folder: $HOME when set and not empty, else the user database.
std::optional<std::string> home_folder() {
  if (auto home = environment("HOME")) return home;
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384, '\0');
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart), so a home folder with odd bytes in its name
// still makes a valid settings value.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    unsigned char lead = bytes[at];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++at;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t good = length == 0 ? 0 : 1;
    while (good > 0 && good < length && at + good < size) {
      unsigned char next = bytes[at + good];
      bool in_range = good == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!in_range) break;
      ++good;
    }
    if (length != 0 && good == length) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      out.append("\xEF\xBF\xBD");
      at += good == 0 ? 1 : good;
    }
  }
  return out;
}

std::string expected_struct(const Json& value, std::string_view name) {
  return fmt::format("invalid type: {}, expected struct {}", json::describe(value), name);
}

// Reads `key` of `object` into `field` when present; a missing key leaves the
// field as it is (its default). Unknown keys are never looked at.
template <class T>
Status read_key(const Json& object, const char* key, T& field, Result<T> (*reader)(const Json&)) {
  auto found = object.find(key);
  if (found == object.end()) return {};
  field = TRY(reader(*found));
  return {};
}

}  // namespace

std::string default_provider() { return "managed"; }
std::string default_ollama_url() { return "http://localhost:11434"; }
std::vector<std::string> default_tool_categories() {
  return {"Screen", "Clipboard", "FileRead", "FileWrite", "Browser", "Shell", "UIControl"};
}
std::vector<std::string> default_read_roots() {
  if (auto home = home_folder()) return {valid_utf8(*home)};
  return {};
}
// The hosted service's address this build was configured with: the same value
// the pages get from the shell, so neither side names a host of its own.
std::string default_managed_endpoint() { return base::endpoints::built_in().hosted_fallback; }
std::string default_agent() { return "builtin"; }

AppConfig builtin() {
  AppConfig record;
  record.provider = default_provider();
  record.ollama_base_url = default_ollama_url();
  record.default_model = "llama3.2";
  record.vision_model = "";
  record.system_prompt = "You are a helpful AI assistant. Be concise and direct.";
  record.reversal_threshold = 3;
  record.window_ms = 600;
  record.min_displacement = 30;
  record.cooldown_ms = 2000;
  record.capture_radius = 350;
  record.overlay_width = 440;
  record.overlay_height = 520;
  record.allowed_tool_categories = default_tool_categories();
  record.read_allowed_roots = default_read_roots();
  record.managed_endpoint = default_managed_endpoint();
  record.agent = default_agent();
  return record;
}

Result<RemoteHermes> remote_from_json(const Json& value) {
  if (!value.is_object()) return fail(expected_struct(value, "RemoteHermes"));
  RemoteHermes remote;
  TRY_STATUS(read_key(value, "host", remote.host, json::read_string));
  TRY_STATUS(read_key(value, "port", remote.port, json::read_u16));
  TRY_STATUS(read_key(value, "user", remote.user, json::read_string));
  TRY_STATUS(read_key(value, "key_path", remote.key_path, json::read_string));
  TRY_STATUS(read_key(value, "command", remote.command, json::read_string));
  TRY_STATUS(read_key(value, "folder", remote.folder, json::read_string));
  return remote;
}

Result<AppConfig> from_json(const Json& value) {
  if (!value.is_object()) return fail(expected_struct(value, "AppConfig"));
  // Start from the built-in record: it holds every optional key's default,
  // and the required keys are checked for presence below.
  AppConfig record = builtin();
  TRY_STATUS(read_key(value, "provider", record.provider, json::read_string));
  TRY_STATUS(read_key(value, "ollama_base_url", record.ollama_base_url, json::read_string));
  TRY_STATUS(read_key(value, "openai_api_key", record.openai_api_key, json::read_string));
  TRY_STATUS(read_key(value, "groq_api_key", record.groq_api_key, json::read_string));
  TRY_STATUS(read_key(value, "anthropic_api_key", record.anthropic_api_key, json::read_string));
  TRY_STATUS(read_key(value, "default_model", record.default_model, json::read_string));
  TRY_STATUS(read_key(value, "vision_model", record.vision_model, json::read_string));
  TRY_STATUS(read_key(value, "stt_model", record.stt_model, json::read_string));
  TRY_STATUS(read_key(value, "system_prompt", record.system_prompt, json::read_string));
  TRY_STATUS(read_key(value, "reversal_threshold", record.reversal_threshold, json::read_u64));
  TRY_STATUS(read_key(value, "window_ms", record.window_ms, json::read_u64));
  TRY_STATUS(read_key(value, "min_displacement", record.min_displacement, json::read_i32));
  TRY_STATUS(read_key(value, "cooldown_ms", record.cooldown_ms, json::read_u64));
  TRY_STATUS(read_key(value, "capture_radius", record.capture_radius, json::read_u32));
  TRY_STATUS(read_key(value, "overlay_width", record.overlay_width, json::read_u32));
  TRY_STATUS(read_key(value, "overlay_height", record.overlay_height, json::read_u32));
  TRY_STATUS(read_key(value, "enable_tools", record.enable_tools, json::read_bool));
  TRY_STATUS(read_key(value, "allowed_tool_categories", record.allowed_tool_categories,
                      json::read_string_list));
  TRY_STATUS(read_key(value, "always_ask_before_ui_control", record.always_ask_before_ui_control,
                      json::read_bool));
  TRY_STATUS(read_key(value, "max_tool_iterations", record.max_tool_iterations, json::read_u64));
  TRY_STATUS(read_key(value, "auto_dismiss_short_responses", record.auto_dismiss_short_responses,
                      json::read_bool));
  TRY_STATUS(read_key(value, "auto_dismiss_word_threshold", record.auto_dismiss_word_threshold,
                      json::read_u64));
  TRY_STATUS(
      read_key(value, "auto_dismiss_delay_ms", record.auto_dismiss_delay_ms, json::read_u64));
  TRY_STATUS(
      read_key(value, "quick_actions_enabled", record.quick_actions_enabled, json::read_bool));
  TRY_STATUS(read_key(value, "history_max_entries", record.history_max_entries, json::read_u64));
  TRY_STATUS(
      read_key(value, "read_allowed_roots", record.read_allowed_roots, json::read_string_list));
  TRY_STATUS(read_key(value, "clean_responses", record.clean_responses, json::read_bool));
  TRY_STATUS(read_key(value, "managed_endpoint", record.managed_endpoint, json::read_string));
  TRY_STATUS(read_key(value, "agent", record.agent, json::read_string));
  TRY_STATUS(read_key(value, "agent_folder", record.agent_folder, json::read_string));
  TRY_STATUS(read_key(value, "hermes_remote", record.hermes_remote, json::read_bool));
  TRY_STATUS(read_key(value, "remote", record.remote, remote_from_json));
  TRY_STATUS(read_key(value, "agent_models", record.agent_models, json::read_string_map));

  // A pasted key or address often brings white space along; it is never
  // part of one.
  for (std::string* value : {&record.ollama_base_url, &record.openai_api_key, &record.groq_api_key,
                             &record.anthropic_api_key})
    *value = std::string(cleaned_value(*value));

  // Required keys, in the record's order: the first missing one is reported.
  static constexpr const char* kRequired[] = {
      "default_model",    "vision_model", "system_prompt",  "reversal_threshold", "window_ms",
      "min_displacement", "cooldown_ms",  "capture_radius", "overlay_width",      "overlay_height",
  };
  for (const char* key : kRequired) {
    if (!value.contains(key)) return fail(fmt::format("missing field `{}`", key));
  }
  return record;
}

json::OrderedJson to_json(const RemoteHermes& remote) {
  json::OrderedJson out = json::OrderedJson::object();
  out["host"] = remote.host;
  out["port"] = remote.port;
  out["user"] = remote.user;
  out["key_path"] = remote.key_path;
  out["command"] = remote.command;
  out["folder"] = remote.folder;
  return out;
}

json::OrderedJson to_json(const AppConfig& record) {
  json::OrderedJson out = json::OrderedJson::object();
  out["provider"] = record.provider;
  out["ollama_base_url"] = record.ollama_base_url;
  out["openai_api_key"] = record.openai_api_key;
  out["groq_api_key"] = record.groq_api_key;
  out["anthropic_api_key"] = record.anthropic_api_key;
  out["default_model"] = record.default_model;
  out["vision_model"] = record.vision_model;
  out["stt_model"] = record.stt_model;
  out["system_prompt"] = record.system_prompt;
  out["reversal_threshold"] = record.reversal_threshold;
  out["window_ms"] = record.window_ms;
  out["min_displacement"] = record.min_displacement;
  out["cooldown_ms"] = record.cooldown_ms;
  out["capture_radius"] = record.capture_radius;
  out["overlay_width"] = record.overlay_width;
  out["overlay_height"] = record.overlay_height;
  out["enable_tools"] = record.enable_tools;
  out["allowed_tool_categories"] = record.allowed_tool_categories;
  out["always_ask_before_ui_control"] = record.always_ask_before_ui_control;
  out["max_tool_iterations"] = record.max_tool_iterations;
  out["auto_dismiss_short_responses"] = record.auto_dismiss_short_responses;
  out["auto_dismiss_word_threshold"] = record.auto_dismiss_word_threshold;
  out["auto_dismiss_delay_ms"] = record.auto_dismiss_delay_ms;
  out["quick_actions_enabled"] = record.quick_actions_enabled;
  out["history_max_entries"] = record.history_max_entries;
  out["read_allowed_roots"] = record.read_allowed_roots;
  out["clean_responses"] = record.clean_responses;
  out["managed_endpoint"] = record.managed_endpoint;
  out["agent"] = record.agent;
  out["agent_folder"] = record.agent_folder;
  out["hermes_remote"] = record.hermes_remote;
  out["remote"] = to_json(record.remote);
  // std::map iterates in ascending byte order, which is the written order.
  json::OrderedJson models = json::OrderedJson::object();
  for (const auto& [agent, model] : record.agent_models) models[agent] = model;
  out["agent_models"] = std::move(models);
  return out;
}

bool is_key(std::string_view name) { return known_key(name); }

Result<AppConfig> with_keys_from(const AppConfig& stored, const AppConfig& given,
                                 const std::vector<std::string>& keys) {
  Json merged = json::to_sorted(to_json(stored));
  const Json source = json::to_sorted(to_json(given));
  for (const std::string& key : keys) {
    if (!known_key(key)) return fail(fmt::format("`{}` is not a settings key", key));
    merged[key] = source[key];
  }
  return from_json(merged);
}

std::filesystem::path config_dir() {
  // A relative XDG_CONFIG_HOME is invalid and ignored: it would put the
  // settings wherever the program happened to be started.
  if (auto xdg = environment("XDG_CONFIG_HOME"); xdg && xdg->front() == '/')
    return std::filesystem::path(*xdg) / "tarvik";
  if (auto home = home_folder()) return std::filesystem::path(*home) / ".config" / "tarvik";
  return std::filesystem::path(".") / "tarvik";
}

Result<AppConfig> read_config() {
  auto text = base::files::read_if_present(config_dir() / kSettingsFile, kSettingsLimit);
  if (text && !*text) return builtin();
  auto unreadable = [](const std::string& reason) {
    return fail(fmt::format(
        "The settings file could not be read ({}), so nothing is sent until it is fixed or the "
        "settings are saved again.",
        reason));
  };
  if (!text) return unreadable(text.error());
  // An empty file is a save cut short by another program, not a choice of
  // the built-in settings.
  if ((*text)->empty()) return unreadable("it is empty");
  // The reader's own description may quote the file, and the file holds
  // API keys: the sentence names only the kind of damage.
  auto parsed = parse_settings(**text);
  if (!parsed) return unreadable("it is not valid JSON");
  auto record = from_json(*parsed);
  if (!record) return unreadable("it does not hold the settings in their form");
  // A file written before the outside agents existed has no "agent" key; its
  // stored provider is not trusted until the next save writes every key.
  if (!parsed->contains("agent")) record->provider = default_provider();
  return record;
}

AppConfig load_config() { return read_config().value_or(builtin()); }

Status write_config(const std::filesystem::path& path, const AppConfig& record) {
  std::string text = json::pretty(to_json(record));
  if (text.size() > kSettingsLimit) return fail("File too large");
  return base::files::write_atomic(path, text, base::files::Parent::kCreate);
}

namespace {

// Keeps `damaged` under a name of its own beside the settings file, unless
// an earlier copy already holds exactly this text.
Status keep_damaged_copy(const std::filesystem::path& folder, const std::string& damaged) {
  for (int number = 1; number <= kMaxDamagedCopies; ++number) {
    std::filesystem::path copy =
        folder / (number == 1 ? std::string(kDamagedCopyFile)
                              : fmt::format("{}.{}", kDamagedCopyFile, number));
    auto kept = base::files::read_if_present(copy, kSettingsLimit);
    if (kept && !*kept) {
      auto written = base::files::write_new(copy, damaged);
      if (written) {
        base::log::line("[Tarvik]", "kept the damaged settings file as {}",
                        copy.filename().string());
        return {};
      }
      if (written.error() != std::strerror(EEXIST)) return written;
      continue;  // taken meanwhile: try the next name
    }
    if (kept && **kept == damaged) return {};
  }
  return fail(fmt::format("there are already {} damaged copies of it", kMaxDamagedCopies));
}

// Takes the settings lock shared with other processes; the folder must exist.
Result<base::files::FileLock> lock_settings(const std::filesystem::path& folder) {
  auto lock = base::files::FileLock::acquire(folder / kSettingsLockFile, base::files::kLockPatience);
  if (!lock) return fail(fmt::format("The settings could not be saved: {}.", lock.error()));
  return lock;
}

// save_config with the settings lock held.
Status save_locked(const std::filesystem::path& folder, const AppConfig& record) {
  std::filesystem::path path = folder / kSettingsFile;
  auto old = base::files::read_if_present(path, kSettingsLimit);
  // A file we cannot read may hold the user's keys: never replace it blind.
  if (!old)
    return fail(fmt::format("The settings file could not be read ({}), so it was left as it is.",
                            old.error()));
  // Keep a settings file that does not read as the record before replacing
  // it: it may hold keys the user typed by hand.
  if (*old && !(*old)->empty()) {
    auto parsed = parse_settings(**old);
    bool readable = parsed && from_json(*parsed).has_value();
    if (!readable) {
      if (auto kept = keep_damaged_copy(folder, **old); !kept)
        return fail(fmt::format(
            "The settings could not be saved: the damaged settings file could not be kept "
            "aside ({}).",
            kept.error()));
    }
  }
  if (auto written = write_config(path, record); !written)
    return fail(fmt::format("The settings could not be saved: {}.", written.error()));
  return {};
}

Status create_settings_folder(const std::filesystem::path& folder) {
  if (auto created = base::files::create_folders(folder); !created)
    return fail(fmt::format("The settings could not be saved: {}.", created.error()));
  return {};
}

}  // namespace

Status save_config(const AppConfig& record) {
  std::filesystem::path folder = config_dir();
  TRY_STATUS(create_settings_folder(folder));
  auto lock = TRY(lock_settings(folder));
  return save_locked(folder, record);
}

Result<Saved> update_config(const AppConfig& given,
                            const std::optional<std::vector<std::string>>& keys) {
  std::filesystem::path folder = config_dir();
  TRY_STATUS(create_settings_folder(folder));
  auto lock = TRY(lock_settings(folder));
  Saved saved{.before = load_config(), .after = given};
  if (keys) saved.after = TRY(with_keys_from(saved.before, given, *keys));
  // A key that could never be sent is refused here, where the user can
  // paste it again, rather than failing every question later. Only the
  // keys this save sets are looked at: one the file already held does not
  // block saving anything else.
  TRY_STATUS(check_keys(saved.after, keys));
  TRY_STATUS(save_locked(folder, saved.after));
  return saved;
}

void remove_leftover_temporaries(const std::filesystem::path& folder) {
  std::size_t removed = base::files::remove_stale_temporaries(folder, kStaleTemporaryAge);
  if (removed > 0)
    base::log::line("[Tarvik]", "removed {} temporary file(s) left by an interrupted save",
                    removed);
}

bool welcome_due(std::string_view version) {
  std::filesystem::path path = config_dir() / kWelcomeFile;
  if (auto content = base::files::read_all(path, kWelcomeLimit)) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    std::string_view text = *content;
    auto first = text.find_first_not_of(kSpace);
    text = first == std::string_view::npos ? std::string_view() : text.substr(first);
    text = text.substr(0, text.find_last_not_of(kSpace) + 1);
    if (text == version) return false;
  }
  // A failed write only means the welcome is found due again next time.
  (void)base::files::write_atomic(path, version, base::files::Parent::kCreate);
  return true;
}

std::string active_api_key(const AppConfig& record) {
  if (record.provider == "groq") return record.groq_api_key;
  if (record.provider == "openai") return record.openai_api_key;
  if (record.provider == "anthropic") return record.anthropic_api_key;
  return "";
}

std::string_view cleaned_value(std::string_view value) { return base::text::trim(value); }

std::optional<std::string> unsendable_key(std::string_view provider, std::string_view key) {
  std::string_view name = provider == "groq"        ? "Groq"
                          : provider == "openai"    ? "OpenAI"
                          : provider == "anthropic" ? "Anthropic"
                                                    : "";
  if (name.empty()) return std::nullopt;
  // A header value may hold visible characters, spaces and tabs; a line
  // break or another control character would end it or be refused.
  bool sendable = std::ranges::none_of(key, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
  if (sendable) return std::nullopt;
  return fmt::format(
      "The {} API key in Settings holds a line break or another control character, so it "
      "cannot be sent. Paste the key again.",
      name);
}

Status check_keys(const AppConfig& record, const std::optional<std::vector<std::string>>& only) {
  struct Key {
    std::string_view provider, setting;
    const std::string& value;
  };
  const Key keys[] = {{"groq", "groq_api_key", record.groq_api_key},
                      {"openai", "openai_api_key", record.openai_api_key},
                      {"anthropic", "anthropic_api_key", record.anthropic_api_key}};
  for (const Key& key : keys) {
    if (only && std::ranges::find(*only, key.setting) == only->end()) continue;
    if (auto sentence = unsendable_key(key.provider, key.value)) return fail(*sentence);
  }
  return {};
}

bool agent_settings_differ(const AppConfig& before, const AppConfig& after) {
  return before.agent != after.agent || before.agent_folder != after.agent_folder ||
         before.hermes_remote != after.hermes_remote || before.remote != after.remote ||
         before.agent_models != after.agent_models;
}

}  // namespace config
