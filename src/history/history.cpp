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
#include <initializer_list>
#include <mutex>
#include <random>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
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
// kHistoryLimit (history.h): far above fifty exchanges with their tool
// results; a larger file is not ours to load into memory, and a save never
// writes one.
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

// The keys of `value` not in `known`, as one object; null when there are none.
Json unknown_keys_of(const Json& value, std::initializer_list<std::string_view> known) {
  Json unknown = nullptr;
  for (const auto& [key, member] : value.items()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    if (unknown.is_null()) unknown = Json::object();
    unknown[key] = member;
  }
  return unknown;
}

template <class Out>
void put_unknown_keys(const Json& unknown, Out& out) {
  if (!unknown.is_object()) return;
  for (const auto& [key, member] : unknown.items())
    if (!out.contains(key)) out[key] = json::to_ordered(member);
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
  entry.unknown_keys =
      unknown_keys_of(value, {"tool", "args", "result", "duration_ms", "approved_by"});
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
  entry.unknown_keys = unknown_keys_of(value, {"id", "timestamp", "content_type", "context_preview",
                                               "query", "response", "tool_calls"});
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

// The history file's text is "[", then each entry's pretty text one level
// in, after "\n  " (the first) or ",\n  " (the others), then "\n]"; an
// empty list is "[]". Each entry is written once, by itself, so the list can
// be measured and cut to the limit without writing it twice.
constexpr std::size_t kListEnds = 3;      // "[" and "\n]"
constexpr std::size_t kFirstBefore = 3;   // "\n  "
constexpr std::size_t kOthersBefore = 4;  // ",\n  "

// An entry's text as the list holds it (one level in).
std::string entry_text(const SessionEntry& entry) {
  json::OrderedJson one = json::OrderedJson::array();
  one.push_back(to_json(entry));
  std::string text = json::pretty(one);  // "[\n  " + entry + "\n]"
  return text.substr(4, text.size() - 6);
}

// How many bytes one code point (or a byte that is not UTF-8, which the
// writer replaces by U+FFFD) takes in a written JSON string.
std::size_t written_size_of_next(std::string_view& rest) {
  std::string_view before = rest;
  if (auto c = base::text::next_code_point(rest)) {
    if (*c == '"' || *c == '\\' || *c == '\b' || *c == '\f' || *c == '\n' || *c == '\r' ||
        *c == '\t')
      return 2;
    if (*c < 0x20) return 6;
    return before.size() - rest.size();
  }
  rest.remove_prefix(1);
  return 3;
}

// The bytes `text` takes written as a JSON string's content.
std::size_t written_size(std::string_view text) {
  std::size_t written = 0;
  while (!text.empty()) written += written_size_of_next(text);
  return written;
}

// Cuts `text` where its written form would pass `room` bytes, at a
// character's edge, and ends it with the note.
void cut_text(std::string& text, std::size_t room) {
  std::string_view rest = text;
  std::size_t written = 0;
  while (!rest.empty()) {
    std::string_view at = rest;
    written += written_size_of_next(rest);
    if (written > room) {
      rest = at;
      break;
    }
  }
  text.resize(text.size() - rest.size());
  text += kCutNote;
}

// Makes the entry's text fit in `room` bytes by cutting its largest texts
// (the answer, the question, the preview, tool results, or a tool's
// arguments, which become the note), largest first, each by what is over.
void cut_to_fit(SessionEntry& entry, std::size_t room) {
  const std::size_t note = written_size(kCutNote);
  for (int round = 0; round < 64; ++round) {
    std::size_t size = entry_text(entry).size();
    if (size <= room) return;
    std::size_t over = size - room;
    std::string* largest = nullptr;
    Json* largest_args = nullptr;
    std::size_t largest_size = 0;
    // Sizes as written; a text already cut down to the note has nothing
    // more to give.
    auto consider = [&](std::string& text) {
      std::size_t written = written_size(text);
      if (written > largest_size && written > note) {
        largest = &text;
        largest_args = nullptr;
        largest_size = written;
      }
    };
    consider(entry.response);
    consider(entry.query);
    consider(entry.context_preview);
    for (auto& call : entry.tool_calls) {
      consider(call.result);
      std::size_t args = json::compact_size(call.args);
      if (args > largest_size && args > note) {
        largest = nullptr;
        largest_args = &call.args;
        largest_size = args;
      }
    }
    if (largest_args) {
      *largest_args = std::string(base::text::trim(kCutNote));
    } else if (largest) {
      cut_text(*largest, largest_size > over + note ? largest_size - over - note : 0);
    } else {
      break;
    }
  }
  // What no cut could shrink (a huge id, or keys of a newer version): the
  // entry keeps only what is sure to fit.
  if (entry_text(entry).size() > room) {
    entry.unknown_keys = nullptr;
    entry.tool_calls.clear();
    entry.context_preview.clear();
    for (std::string* text :
         {&entry.id, &entry.timestamp, &entry.content_type, &entry.query, &entry.response})
      if (text->size() > 1024) cut_text(*text, 1024);
  }
}

}  // namespace

std::string fitted_text(std::vector<SessionEntry>& entries, std::size_t limit) {
  std::vector<std::string> texts;
  std::size_t size = kListEnds;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::size_t before = i == 0 ? kFirstBefore : kOthersBefore;
    std::string text = entry_text(entries[i]);
    if (i == 0 && size + before + text.size() > limit && limit > size + before) {
      base::log::line("[history]", "an exchange of {} bytes was cut to fit in the history",
                      text.size());
      cut_to_fit(entries[0], limit - size - before);
      text = entry_text(entries[0]);
    }
    if (size + before + text.size() > limit) {
      entries.resize(i);
      break;
    }
    size += before + text.size();
    texts.push_back(std::move(text));
  }
  if (texts.empty()) return "[]";
  std::string list;
  list.reserve(size);
  list += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    list += i == 0 ? "\n  " : ",\n  ";
    list += texts[i];
  }
  list += "\n]";
  return list;
}

namespace {

// Writes the list as the whole history file, never larger than a read
// accepts, so a save cannot make the history unreadable.
Status write_list(std::vector<SessionEntry>& entries) {
  return base::files::write_atomic(history_path(), fitted_text(entries, kHistoryLimit),
                                   base::files::Parent::kMustExist);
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
  put_unknown_keys(entry.unknown_keys, out);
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
  put_unknown_keys(entry.unknown_keys, out);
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
    return fail(fmt::format(
        "The history file could not be read ({}), so it is left as it is and nothing is saved "
        "into it. Repair or remove {} to keep a history again.",
        entries.error(), history_path().string()));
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

void record_tool_run(std::vector<AuditEntry>& turn, AuditEntry entry) {
  append_audit_log(entry);
  turn.push_back(std::move(entry));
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
