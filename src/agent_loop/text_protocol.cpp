#include "agent_loop/text_protocol.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace agent_loop {
namespace {

using base::json::Json;

constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";
constexpr std::string_view kToolKey = "\"tool\"";
constexpr std::string_view kFence = "```";
// The bare-object search reads at most this much of a reply, and hands the
// JSON reader at most kMaxReadBytes of candidates in all.
constexpr std::size_t kMaxScannedBytes = 1 << 20;
constexpr std::size_t kMaxReadBytes = 2 << 20;
constexpr std::string_view kScreenOpen = "[SCREEN CONTEXT]";
constexpr std::string_view kScreenClose = "[END SCREEN CONTEXT]";

// Unicode white space removed at both ends.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    std::string_view rest = text;
    auto c = base::text::next_code_point(rest);
    if (!c || !base::text::is_white_space(*c)) break;
    text = rest;
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4)
      --start;
    std::string_view last = text.substr(start);
    auto c = base::text::next_code_point(last);
    if (!c || !last.empty() || !base::text::is_white_space(*c)) break;
    text = text.substr(0, start);
  }
  return text;
}

std::optional<Json> parse_strict(std::string_view text) {
  auto parsed = base::json::parse_strict(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Json> read_candidate(std::string_view text) {
  text = strip_code_fence(text);
  if (auto value = parse_strict(text)) return value;
  return parse_json_lenient(text);
}

ToolCallParsed make_call(const Json& value, std::string_view before, std::string_view text) {
  ToolCallParsed call;
  call.tool = value.at("tool").get<std::string>();
  auto args = value.find("args");
  call.args = args == value.end() ? Json::object() : *args;
  call.preamble = std::string(trim(before));
  call.arg_order = object_key_order(strip_code_fence(text), "args");
  return call;
}

// Walks JSON text keeping track of strings, so that brackets and
// backslashes inside them can be told from those outside.
struct StringTracker {
  bool in_string = false;
  bool escape_pending = false;
  // Feeds one byte; answers whether it lies outside any string (quotes
  // themselves count as inside).
  bool outside(char c) {
    if (in_string) {
      if (escape_pending) {
        escape_pending = false;
      } else if (c == '\\') {
        escape_pending = true;
      } else if (c == '"') {
        in_string = false;
      }
      return false;
    }
    if (c == '"') {
      in_string = true;
      return false;
    }
    return true;
  }
};

bool is_json_escape(char c) {
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
         c == 't' || c == 'u';
}

}  // namespace

std::optional<ToolCallParsed> extract_tool_call(std::string_view reply) {
  const auto open = reply.find(kOpenTag);
  if (open == std::string_view::npos) return extract_bare_json_tool_call(reply);
  const auto inner_start = open + kOpenTag.size();
  const auto close = reply.find(kCloseTag, inner_start);
  if (close == std::string_view::npos) return extract_bare_json_tool_call(reply);
  auto value = read_candidate(trim(reply.substr(inner_start, close - inner_start)));
  if (!value || !value->is_object()) return extract_bare_json_tool_call(reply);
  auto tool = value->find("tool");
  if (tool == value->end() || !tool->is_string()) return extract_bare_json_tool_call(reply);
  return make_call(*value, reply.substr(0, open), trim(reply.substr(inner_start, close - inner_start)));
}

std::optional<ToolCallParsed> extract_bare_json_tool_call(std::string_view reply) {
  // A reply longer than any call a model writes is only searched at its
  // start, so a hostile reply costs a bounded time.
  reply = reply.substr(0, std::min(reply.size(), kMaxScannedBytes));
  if (reply.find(kToolKey) == std::string_view::npos) return std::nullopt;

  // One pass pairs every "{" with the "}" that brings the count back down
  // (braces in strings counted too); an unpaired one runs to the end.
  std::vector<std::size_t> starts, ends;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '{') {
      open.push_back(starts.size());
      starts.push_back(i);
      ends.push_back(reply.size());
    } else if (reply[i] == '}' && !open.empty()) {
      ends[open.back()] = i + 1;
      open.pop_back();
    }
  }

  // The reader sees each candidate whole; what it is given in all is bounded
  // too, so many long candidates cannot add up to minutes.
  std::size_t budget = kMaxReadBytes;
  std::size_t key = reply.find(kToolKey);
  for (std::size_t n = 0; n < starts.size() && key != std::string_view::npos; ++n) {
    const std::size_t position = starts[n];
    while (key != std::string_view::npos && key < position) key = reply.find(kToolKey, key + 1);
    // A candidate without the key cannot name a tool.
    if (key == std::string_view::npos || key + kToolKey.size() > ends[n]) continue;
    std::string_view candidate = reply.substr(position, ends[n] - position);
    // No repair turns "{" followed by anything but a key into an object.
    const auto first = candidate.find_first_not_of(" \t\r\n", 1);
    if (first == std::string_view::npos || candidate[first] != '"') continue;
    if (candidate.size() > budget) return std::nullopt;
    budget -= candidate.size();
    auto value = read_candidate(candidate);
    if (!value || !value->is_object()) continue;
    auto tool = value->find("tool");
    if (tool == value->end() || !tool->is_string() || tool->get<std::string>().empty()) continue;
    return make_call(*value, reply.substr(0, position), candidate);
  }
  return std::nullopt;
}

std::vector<std::string> object_key_order(std::string_view text, std::string_view member) {
  return base::json::object_keys(text, member).value_or(std::vector<std::string>{});
}

std::string_view strip_code_fence(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.size() < 3 || !trimmed.starts_with(kFence)) return trimmed;
  std::string_view rest = trimmed.substr(kFence.size());
  while (!rest.empty() && ((rest.front() >= 'a' && rest.front() <= 'z') ||
                           (rest.front() >= 'A' && rest.front() <= 'Z')))
    rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == '\r') rest.remove_prefix(1);
  if (rest.size() > 2 && trimmed.ends_with(kFence)) rest.remove_suffix(kFence.size());
  return trim(rest);
}

std::optional<Json> parse_json_lenient(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto value = parse_strict(trimmed)) return value;

  // A backslash that starts no JSON escape (a Windows path) is meant as
  // itself.
  std::string repaired;
  repaired.reserve(trimmed.size() + 8);
  StringTracker tracker;
  for (char c : trimmed) {
    if (tracker.in_string && tracker.escape_pending && !is_json_escape(c)) repaired.push_back('\\');
    tracker.outside(c);
    repaired.push_back(c);
  }
  if (repaired.size() != trimmed.size())
    if (auto value = parse_strict(repaired)) return value;

  // Closers the model left out, all brackets before all braces.
  long brackets = 0, braces = 0;
  StringTracker counter;
  for (char c : trimmed) {
    if (!counter.outside(c)) continue;
    if (c == '[') ++brackets;
    if (c == ']') --brackets;
    if (c == '{') ++braces;
    if (c == '}') --braces;
  }
  if (brackets <= 0 && braces <= 0) return std::nullopt;
  // Deeper than the reader accepts anyway: no need to build the text.
  if (brackets + braces > static_cast<long>(base::json::kMaxDepth) * 2) return std::nullopt;
  if (brackets > 0) repaired.append(static_cast<std::size_t>(brackets), ']');
  if (braces > 0) repaired.append(static_cast<std::size_t>(braces), '}');
  return parse_strict(repaired);
}

std::string strip_screen_context_block(std::string_view text) {
  std::string result;
  std::string_view rest = text;
  for (;;) {
    const auto open = rest.find(kScreenOpen);
    if (open == std::string_view::npos) break;
    result.append(rest.substr(0, open));
    const auto close = rest.find(kScreenClose, open + kScreenOpen.size());
    if (close == std::string_view::npos) {
      rest = rest.substr(open);
      break;
    }
    std::size_t after = close + kScreenClose.size();
    if (after < rest.size() && rest[after] == '\n') ++after;
    rest = rest.substr(after);
  }
  result.append(rest);
  return result;
}

}  // namespace agent_loop
