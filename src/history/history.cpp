// The history of recent exchanges ("history.json") and the tool audit log
// ("audit.log") in the application folder. A history file that exists but
// does not read as a list of entries is never replaced by a save or a delete:
// it may be a hand edit or a newer program's file, and only an explicit clear
// starts the list over. Every write is atomic, so a reader in another process
// never sees half a file, and every read-modify-write (and every audit
// append) also holds an advisory lock on a lock file in the folder, so the
// program and another process (a second instance, tarvik-ipc) never undo
// each other's changes.
#include "history/history.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdint>
#include <mutex>
#include <random>

#include "base/files.h"
#include "base/log.h"
#include "config/config.h"

namespace history {
namespace {

namespace json = base::json;
using Json = json::Json;

constexpr const char* kHistoryFile = "history.json";
constexpr const char* kAuditFile = "audit.log";
constexpr const char* kHistoryLockFile = "history.lock";
constexpr const char* kAuditLockFile = "audit.lock";
constexpr const char* kLeftAsItIs = "The history file could not be read, so it was left as it is.";
// Far above fifty exchanges with their tool results; a larger file is not
// ours to load into memory, and a save never writes one.
constexpr std::size_t kHistoryLimit = 64u << 20;
// An entry holds its tool arguments three levels down (entry, tool_calls,
// one call), so arguments of the deepest JSON we accept still fit.
constexpr std::size_t kEntryDepth = json::kMaxDepth + 3;

// Serialises every read and read-modify-write of the history file within
// this process; the file lock does the same between processes.
std::mutex& history_lock() {
  static std::mutex lock;
  return lock;
}

// Serialises audit appends, so lines of tools that end together never mix.
std::mutex& audit_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path history_path() { return config::config_dir() / kHistoryFile; }

bool folder_exists(const std::filesystem::path& folder) {
  struct stat info;
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<std::string> required_string(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
  return json::read_string(*found);
}

Result<AuditEntry> audit_from_json(const Json& value) {
  if (!value.is_object())
    return fail(fmt::format("invalid type: {}, expected struct AuditEntry", json::describe(value)));
  AuditEntry entry;
  entry.tool = TRY(required_string(value, "tool"));
  auto args = value.find("args");
  if (args == value.end()) return fail("missing field `args`");
  entry.args = *args;
  entry.result = TRY(required_string(value, "result"));
  auto duration = value.find("duration_ms");
  if (duration == value.end()) return fail("missing field `duration_ms`");
  entry.duration_ms = TRY(json::read_u64(*duration));
  entry.approved_by = TRY(required_string(value, "approved_by"));
  return entry;
}

Result<SessionEntry> session_from_json(const Json& value) {
  if (!value.is_object())
    return fail(
        fmt::format("invalid type: {}, expected struct SessionEntry", json::describe(value)));
  SessionEntry entry;
  entry.id = TRY(required_string(value, "id"));
  entry.timestamp = TRY(required_string(value, "timestamp"));
  entry.content_type = TRY(required_string(value, "content_type"));
  entry.context_preview = TRY(required_string(value, "context_preview"));
  entry.query = TRY(required_string(value, "query"));
  entry.response = TRY(required_string(value, "response"));
  auto calls = value.find("tool_calls");
  if (calls == value.end()) return fail("missing field `tool_calls`");
  if (!calls->is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence", json::describe(*calls)));
  entry.tool_calls.reserve(calls->size());
  for (const auto& call : *calls) entry.tool_calls.push_back(TRY(audit_from_json(call)));
  return entry;
}

// Each entry is measured and parsed on its own, so one whose arguments nest
// too deep to handle safely is left out, not the whole history with it.
Result<std::vector<SessionEntry>> parse_history(std::string_view text) {
  auto elements = json::array_elements(text);
  if (!elements) {
    // Not a list: the whole text's own fault (invalid JSON, another type).
    Json value = TRY(json::parse_strict(text));
    return fail(fmt::format("invalid type: {}, expected a sequence", json::describe(value)));
  }
  std::vector<SessionEntry> entries;
  entries.reserve(elements->size());
  for (std::string_view element : *elements) {
    if (json::nesting_depth(element) > kEntryDepth) {
      base::log::line("[Tarvik]", "left out a history entry: {}", json::too_deep(kEntryDepth));
      continue;
    }
    entries.push_back(TRY(session_from_json(TRY(json::parse_strict(element, kEntryDepth)))));
  }
  return entries;
}

// Reads the history with the lock held. A missing file is an empty list; any
// other failure is the reader's description.
Result<std::vector<SessionEntry>> read_locked() {
  auto text = TRY(base::files::read_if_present(history_path(), kHistoryLimit));
  if (!text) return std::vector<SessionEntry>{};
  return parse_history(*text);
}

// Takes the history lock shared with other processes.
Result<base::files::FileLock> lock_history(const std::filesystem::path& folder) {
  return base::files::FileLock::acquire(folder / kHistoryLockFile, base::files::kLockPatience);
}

std::string to_text(const std::vector<SessionEntry>& entries) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& entry : entries) list.push_back(to_json(entry));
  return json::pretty(list);
}

// Writes the list as the whole history file, never larger than a read
// accepts, so a save cannot make the history unreadable.
Status write_list(const std::vector<SessionEntry>& entries) {
  std::string text = to_text(entries);
  if (text.size() > kHistoryLimit) return fail("File too large");
  return base::files::write_atomic(history_path(), text, base::files::Parent::kMustExist);
}

// Fills `bytes` with random bytes from the system, then OpenSSL; false when
// neither could give any.
bool random_bytes(unsigned char (&bytes)[16]) {
  try {
    boost::uuids::random_generator generator;
    boost::uuids::uuid id = generator();
    std::copy(id.begin(), id.end(), bytes);
    return true;
  } catch (const std::exception& error) {
    base::log::line("[Tarvik]", "system random source failed: {}", error.what());
  }
  return RAND_bytes(bytes, sizeof bytes) == 1;
}

}  // namespace

json::OrderedJson to_json(const AuditEntry& entry) {
  json::OrderedJson out = json::OrderedJson::object();
  out["tool"] = entry.tool;
  out["args"] = json::to_ordered(entry.args);  // sorted keys, as Json keeps them
  out["result"] = entry.result;
  out["duration_ms"] = entry.duration_ms;
  out["approved_by"] = entry.approved_by;
  return out;
}

json::OrderedJson to_json(const SessionEntry& entry) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = entry.id;
  out["timestamp"] = entry.timestamp;
  out["content_type"] = entry.content_type;
  out["context_preview"] = entry.context_preview;
  out["query"] = entry.query;
  out["response"] = entry.response;
  json::OrderedJson calls = json::OrderedJson::array();
  for (const auto& call : entry.tool_calls) calls.push_back(to_json(call));
  out["tool_calls"] = std::move(calls);
  return out;
}

std::vector<SessionEntry> load_history() {
  std::lock_guard guard(history_lock());
  auto entries = read_locked();
  return entries ? std::move(*entries) : std::vector<SessionEntry>{};
}

Result<std::vector<SessionEntry>> read_history() {
  std::lock_guard guard(history_lock());
  auto entries = read_locked();
  if (!entries)
    return fail(fmt::format("The history file could not be read: {}.", entries.error()));
  return entries;
}

Status save_session(SessionEntry entry, std::uint64_t max) {
  std::filesystem::path folder = config::config_dir();
  std::lock_guard guard(history_lock());
  if (auto created = base::files::create_folders(folder); !created)
    return fail(fmt::format("The history could not be saved: {}.", created.error()));
  auto lock = lock_history(folder);
  if (!lock) return fail(fmt::format("The history could not be saved: {}.", lock.error()));
  auto entries = read_locked();
  if (!entries) return fail(kLeftAsItIs);
  entries->insert(entries->begin(), std::move(entry));
  if (entries->size() > max) entries->resize(static_cast<std::size_t>(max));
  if (auto written = write_list(*entries); !written)
    return fail(fmt::format("The history could not be saved: {}.", written.error()));
  return {};
}

Status delete_session(const std::string& id) {
  std::filesystem::path folder = config::config_dir();
  std::lock_guard guard(history_lock());
  // No folder yet: there is no history, so nothing to delete.
  if (!folder_exists(folder)) return {};
  auto lock = lock_history(folder);
  if (!lock) return fail(fmt::format("The history could not be saved: {}.", lock.error()));
  auto entries = read_locked();
  if (!entries) return fail(kLeftAsItIs);
  std::erase_if(*entries, [&](const SessionEntry& entry) { return entry.id == id; });
  if (auto written = write_list(*entries); !written)
    return fail(fmt::format("The history could not be saved: {}.", written.error()));
  return {};
}

Status clear_history() {
  std::filesystem::path folder = config::config_dir();
  std::lock_guard guard(history_lock());
  if (!folder_exists(folder)) return {};
  // Locked too: a save that read the list before the clear must not write
  // it back after.
  auto lock = lock_history(folder);
  if (!lock) return fail(fmt::format("The history could not be cleared: {}.", lock.error()));
  auto written = base::files::write_atomic(history_path(), "[]", base::files::Parent::kMustExist);
  if (!written) return fail(fmt::format("The history could not be cleared: {}.", written.error()));
  return {};
}

void end_turn(SessionEntry entry, std::uint64_t max, const Emit& emit,
              std::optional<std::string> error) {
  Status saved = save_session(std::move(entry), max);
  if (!saved) base::log::line("[history]", "the exchange was not saved: {}", saved.error());
  if (error) {
    emit("ai-error", saved ? std::move(*error) : fmt::format("{} {}", *error, saved.error()));
    return;
  }
  emit("ai-done", saved ? Json(nullptr) : Json{{"not_saved", saved.error()}});
}

void append_audit_log(const AuditEntry& entry) {
  std::filesystem::path folder = config::config_dir();
  (void)base::files::create_folders(folder);
  // Json keeps its keys sorted, which is the order the log is written in.
  Json line = Json::object();
  line["approved_by"] = entry.approved_by;
  line["args"] = entry.args;
  line["duration_ms"] = entry.duration_ms;
  line["result"] = entry.result;
  line["tool"] = entry.tool;
  line["ts"] = now_iso();
  std::string text = json::compact(line) + "\n";
  std::lock_guard guard(audit_lock());
  auto lock = base::files::FileLock::acquire(folder / kAuditLockFile, base::files::kLockPatience);
  if (!lock) {
    base::log::line("[Tarvik]", "audit line not written: {}", lock.error());
    return;
  }
  if (auto written = base::files::append(folder / kAuditFile, text); !written)
    base::log::line("[Tarvik]", "audit line not written: {}", written.error());
}

std::string new_session_id() {
  unsigned char bytes[16];
  if (!random_bytes(bytes)) {
    // Last resort so an exchange is still saved under a distinct id.
    std::mt19937_64 mixer(
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<std::uintptr_t>(&bytes));
    for (auto& byte : bytes) byte = static_cast<unsigned char>(mixer());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  boost::uuids::uuid id;
  std::copy(std::begin(bytes), std::end(bytes), id.begin());
  return boost::uuids::to_string(id);
}

std::string format_iso(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto nanos = time_point_cast<nanoseconds>(at);
  auto day = floor<days>(nanos);
  year_month_day date{day};
  hh_mm_ss<nanoseconds> time{nanos - day};
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  auto fraction = static_cast<std::uint64_t>(time.subseconds().count());
  if (fraction % 1'000'000 == 0) {
    if (fraction != 0) text += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    text += fmt::format(".{:06}", fraction / 1'000);
  } else {
    text += fmt::format(".{:09}", fraction);
  }
  return text + "+00:00";
}

std::string now_iso() { return format_iso(std::chrono::system_clock::now()); }

}  // namespace history
