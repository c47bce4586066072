#include "agent_loop/text_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "agent_loop/catalogue.h"
#include "base/model_json.h"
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

// A candidate's JSON as read: the value, and the text the reader was given
// (the candidate's own, or its mended form).
struct Read {
  Json value;
  std::string mended;  // empty when the text was read as written
};

Result<Read> read_lenient(std::string_view text);

Result<Read> read_candidate(std::string_view text) { return read_lenient(strip_code_fence(text)); }

// Whether a candidate is plainly a call: "tool" is its first key. Such a
// candidate that cannot be read is a call that is refused, not text to
// search further (a call nested in its arguments would otherwise run).
bool opens_with_tool_key(std::string_view candidate) {
  std::string_view inner = trim(candidate.substr(1));
  return inner.starts_with(kToolKey);
}

// The name a call that could not be read gives itself, when it can be told.
std::string salvaged_name(std::string_view text) {
  auto written = base::json::member_text(text, "tool");
  if (!written || written->size() > 200) return {};
  auto name = base::json::parse_bounded(*written);
  return name && name->is_string() ? name->get<std::string>() : std::string();
}

ToolCallParsed unreadable_call(std::string_view before, std::string_view text, std::string why) {
  ToolCallParsed call;
  call.tool = salvaged_name(text);
  call.preamble = std::string(trim(before));
  call.unreadable = std::move(why);
  return call;
}

ToolCallParsed make_call(const Read& read, std::string_view before, std::string_view text) {
  ToolCallParsed call;
  call.tool = read.value.at("tool").get<std::string>();
  call.preamble = std::string(trim(before));
  auto args = read.value.find("args");
  auto arguments = call_arguments(call.tool, args == read.value.end() ? Json() : *args);
  if (!arguments) {
    call.unreadable = std::move(arguments.error());
    return call;
  }
  call.args = std::move(*arguments);
  call.arg_order =
      object_key_order(read.mended.empty() ? strip_code_fence(text) : read.mended, "args");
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
  const std::string_view body = trim(reply.substr(inner_start, close - inner_start));
  auto read = read_candidate(body);
  // Tags around an object that cannot be read hold a call all the same: it
  // is refused with the reason, and nothing else in the reply runs.
  if (!read && strip_code_fence(body).starts_with('{'))
    return unreadable_call(reply.substr(0, open), strip_code_fence(body), std::move(read.error()));
  if (!read || !read->value.is_object()) return extract_bare_json_tool_call(reply);
  auto tool = read->value.find("tool");
  if (tool == read->value.end() || !tool->is_string()) return extract_bare_json_tool_call(reply);
  return make_call(*read, reply.substr(0, open), body);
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
    auto read = read_candidate(candidate);
    if (!read && opens_with_tool_key(candidate))
      return unreadable_call(reply.substr(0, position), candidate, std::move(read.error()));
    if (!read || !read->value.is_object()) continue;
    auto tool = read->value.find("tool");
    if (tool == read->value.end() || !tool->is_string() || tool->get<std::string>().empty())
      continue;
    return make_call(*read, reply.substr(0, position), candidate);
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

namespace {

// Strict JSON as a model's is read, else mended in the two ways models
// commonly need: a backslash that starts no JSON escape (a Windows path)
// escaped as meant, and the closers the model left out appended, all
// brackets before all braces. Text that needs mending is never valid as
// written, so one scan finds the mending and the text is read once.
Result<Read> read_lenient(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return fail(std::string(base::json::kNotJson));
  bool stray = false;
  long brackets = 0, braces = 0;
  StringTracker tracker;
  for (char c : trimmed) {
    if (tracker.in_string && tracker.escape_pending && !is_json_escape(c)) stray = true;
    if (!tracker.outside(c)) continue;
    if (c == '[') ++brackets;
    if (c == ']') --brackets;
    if (c == '{') ++braces;
    if (c == '}') --braces;
  }
  if (!stray && brackets <= 0 && braces <= 0) {
    auto value = TRY(base::json::parse_call_from_model(trimmed));
    return Read{std::move(value), {}};
  }
  // Deeper than the reader accepts anyway: no need to build the text.
  const std::size_t closers =
      static_cast<std::size_t>(std::max(brackets, 0L) + std::max(braces, 0L));
  if (closers > base::json::kMaxDepth) return fail(base::json::too_deep());
  std::string mended;
  mended.reserve(trimmed.size() + closers + 8);
  StringTracker mender;
  for (char c : trimmed) {
    if (mender.in_string && mender.escape_pending && !is_json_escape(c)) mended.push_back('\\');
    mender.outside(c);
    mended.push_back(c);
  }
  if (brackets > 0) mended.append(static_cast<std::size_t>(brackets), ']');
  if (braces > 0) mended.append(static_cast<std::size_t>(braces), '}');
  auto value = TRY(base::json::parse_call_from_model(mended));
  return Read{std::move(value), std::move(mended)};
}

}  // namespace

std::optional<Json> parse_json_lenient(std::string_view text) {
  auto read = read_lenient(text);
  if (!read) return std::nullopt;
  return std::move(read->value);
}

Result<Json> call_arguments(std::string_view tool, const Json& args) {
  if (!args.is_null() && !args.is_object()) return fail(std::string(kArgumentsNotAnObject));
  if (args.is_null() || args.empty()) {
    const std::vector<std::string_view> needed = required_arguments(tool);
    if (!needed.empty()) {
      std::string names;
      for (std::size_t i = 0; i < needed.size(); ++i) {
        if (i > 0) names += i + 1 == needed.size() ? " and " : ", ";
        names += fmt::format("`{}`", needed[i]);
      }
      return fail(fmt::format("the arguments are empty, and {} needs {}", tool, names));
    }
    return Json::object();
  }
  return args;
}

ToolCallParsed native_call(std::string name, std::string_view arguments, std::string call_id) {
  ToolCallParsed call;
  call.tool = std::move(name);
  call.call_id = std::move(call_id);
  // Some providers send no text at all for a call without arguments: that
  // is no arguments, which the one rule allows only where none are needed.
  const std::string_view written = trim(arguments);
  auto value = written.empty() ? Result<Json>(Json()) : base::json::parse_call_from_model(written);
  auto args =
      value ? call_arguments(call.tool, *value) : Result<Json>(fail(std::move(value.error())));
  if (!args) {
    call.unreadable = std::move(args.error());
    return call;
  }
  call.args = std::move(*args);
  call.arg_order = object_key_order(written);
  return call;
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
