// The tool safety policy: before an agent tool runs it is judged Allow, Ask
// (with a one-line description and a risk level) or Block (with a reason),
// from the tool's name, its arguments, the user's settings and this turn's
// question. The judgement runs nothing and tells nobody; it only reads the
// file system to resolve paths. Pure apart from that; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tools/tools.h"

namespace tools {

struct SafetyVerdict {
  enum class Kind { kAllow, kAsk, kBlock };
  Kind kind = Kind::kAllow;
  std::string description{};  // Ask: what the call does, in one line
  std::string risk_level{};   // Ask: "low", "medium" or "high"
  std::string reason{};       // Block: why it may not run
  // Ask about a write: the file (or, for a new folder, the folder) the
  // question names, links followed, and what was there when asked. The
  // write goes there and nowhere else, whatever the path became meanwhile,
  // and only to what the question saw.
  std::optional<WriteApproval> write_target{};

  static SafetyVerdict allow() { return {}; }
  static SafetyVerdict ask(std::string description, std::string risk_level,
                           std::optional<WriteApproval> write_target = std::nullopt) {
    return {.kind = Kind::kAsk,
            .description = std::move(description),
            .risk_level = std::move(risk_level),
            .write_target = std::move(write_target)};
  }
  static SafetyVerdict block(std::string reason) {
    return {.kind = Kind::kBlock, .reason = std::move(reason)};
  }
  bool operator==(const SafetyVerdict&) const = default;
};

}  // namespace tools

namespace tools::safety {

// What the policy reads besides the call: three settings and the question.
struct PolicyContext {
  std::vector<std::string> allowed_tool_categories{};
  std::vector<std::string> read_allowed_roots{};  // empty: the home folder
  std::string question{};                         // this turn's cleaned question
  bool always_ask_before_ui_control = false;
};

// Judges one call. Never fails: a path or address it cannot understand gets
// the cautious verdict of its rule.
SafetyVerdict check(std::string_view name, const base::json::Json& args,
                    const PolicyContext& context);

// "//server/share" or "\\server\share" (at least two bytes).
bool is_network_path(std::string_view path);

// The canonical path, or the canonical form of its nearest existing
// ancestor; nothing when it cannot be resolved (a ".." in a missing path,
// an error other than "not found").
std::optional<std::filesystem::path> resolve(const std::filesystem::path& path);

// Whether the question itself supplies this web address: it names it as a
// word, or the address is a plain search of a site the question names for
// words the question holds.
bool url_came_from_user(std::string_view url, std::string_view question);

// Where a write to `path` lands: its folder resolved through links (the
// missing part kept as written) and its last component followed for as long
// as it is a link, a dangling one included. Nothing when a chain of links
// does not end or a link cannot be read.
std::optional<std::filesystem::path> write_target(const std::filesystem::path& path);

// Whether `path` reaches a place that holds credentials: keys, password
// stores, sign-in files of command-line tools and agents, shell histories,
// browser profiles, the keyrings and Tarvik's own folder. It does when the
// path as given, any folder or link its lookup passes, or the file it ends
// at lies in one of them, or in a place a link inside one leads to. A
// regular file with more than one name is also compared, by device and
// inode, with the files those places hold (a bounded number of entries,
// nearest first); when the bound stops the search before every entry was
// seen, such a file counts as private. Reads the file system; any thread.
bool touches_credentials(const std::filesystem::path& path);

// What a question about writing to `path` sees there now: the entry itself
// (a link is not followed), or that there is none.
SeenFile seen_file(const std::filesystem::path& path);

}  // namespace tools::safety
