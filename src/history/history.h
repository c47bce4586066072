// The local records in the application folder: "history.json" (recent
// exchanges, newest first, capped) and "audit.log" (one JSON line per tool
// run, append-only). One lock serialises every read and read-modify-write of
// the history; another serialises audit appends. Both hold between processes
// too (advisory locks on "history.lock" and "audit.lock" in the folder). Any
// thread may call these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace history {

// One executed tool.
struct AuditEntry {
  std::string tool;
  base::json::Json args;  // as the model or agent gave them
  std::string result;
  std::uint64_t duration_ms = 0;
  std::string approved_by;  // "user" or "auto"
  // Keys this version does not know (a newer version's, a hand edit's), as
  // read from the history; written back after the known ones.
  base::json::Json unknown_keys = nullptr;

  bool operator==(const AuditEntry&) const = default;
};

// One saved exchange.
struct SessionEntry {
  std::string id;
  std::string timestamp;
  std::string content_type;
  std::string context_preview;
  std::string query;
  std::string response;
  std::vector<AuditEntry> tool_calls;
  // Keys this version does not know, kept through a save as for AuditEntry.
  base::json::Json unknown_keys = nullptr;

  bool operator==(const SessionEntry&) const = default;
};

base::json::OrderedJson to_json(const SessionEntry& entry);
base::json::OrderedJson to_json(const AuditEntry& entry);

// The saved entries, newest first; empty when the file is missing or cannot
// be read as a list of entries.
std::vector<SessionEntry> load_history();

// The same, but tells a damaged file apart from a missing one: a missing
// file is an empty list, a damaged one the sentence that says why and what
// to do (the history panel shows it, and offers nothing that would write).
Result<std::vector<SessionEntry>> read_history();

// The largest history file a read accepts and a save writes.
inline constexpr std::size_t kHistoryLimit = 64u << 20;
// What ends a text that was cut so its entry fits in the history file.
inline constexpr std::string_view kCutNote =
    "\n\n[Cut here: the rest was too long to keep in the history.]";

// The history file's text for `entries` (newest first) within `limit`
// bytes, the rule every save applies with kHistoryLimit: the newest entries
// that fit are kept and the older ones dropped from `entries`; the newest,
// when it does not fit alone, is cut to fit (its largest texts end in
// kCutNote, a tool's arguments become the note).
std::string fitted_text(std::vector<SessionEntry>& entries, std::size_t limit);

// Puts the entry first and keeps at most `max` entries, creating the folder
// when it is missing. The file never outgrows kHistoryLimit (fitted_text),
// so a save never fails for size. A damaged history file is left as it is
// and the save answers an error sentence.
Status save_session(SessionEntry entry, std::uint64_t max);
// Removes every entry with this id; a damaged file is left as it is. Without
// the application folder there is nothing to delete: success, and the folder
// is not created.
Status delete_session(const std::string& id);
// Makes the history empty ("[]"), over a damaged file too: the explicit way
// to start over. Without the application folder: success, nothing created.
Status clear_history();

// Sends one event to the windows that show a turn.
using Emit = std::function<void(std::string_view event, const base::json::Json& payload)>;

// Ends a turn whose exchange the user has seen, on every path that keeps one
// (plain chat, the built-in assistant, outside agents, Act): the entry is
// saved first, so whoever acts on the closing event (the history panel, a
// process about to quit) finds it, and only then does the closing event go
// out: "ai-done", or "ai-error" with `error` when the turn ended on a failure
// the user is to read. A failed save is said there too, so the answer shown
// is never taken for a saved one: "ai-done" carries {"not_saved": sentence}
// (else null), and an error gets the sentence after its own.
void end_turn(SessionEntry entry, std::uint64_t max, const Emit& emit,
              std::optional<std::string> error = std::nullopt);

// Appends one line for a tool run; failures are only logged.
void append_audit_log(const AuditEntry& entry);

// One tool run as it ends, on every path that runs tools for a turn (the
// built-in assistant, outside agents, Act with either driver): its line is
// written to the audit log at once, so a crash later in the turn loses no
// record of what was done, and it joins the turn's list for the history.
void record_tool_run(std::vector<AuditEntry>& turn, AuditEntry entry);

// A random lower-case version-4 UUID (36 characters).
std::string new_session_id();
// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string now_iso();
// The same form for any time point: the fewest of 0, 3, 6 or 9 fraction
// digits that show it exactly (e.g. "2025-03-01T08:15:30.123456+00:00").
std::string format_iso(std::chrono::system_clock::time_point at);

}  // namespace history
