#include "sensing/entity.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "base/log.h"

std::string_view content_type_name(ContentType kind) {
  static constexpr std::string_view kNames[] = {"text", "code", "image", "chart",  "table",
                                                "ui",   "url",  "mixed", "unknown"};
  auto index = static_cast<std::size_t>(kind);
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

namespace entity {
namespace {

// Backtracking budget per search: a hostile selection gives up instead of
// holding the shake action.
constexpr std::uint32_t kMatchLimit = 200000;

class Pattern {
 public:
  explicit Pattern(const char* source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!code_) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      base::log::line("[entity]", "pattern failed to compile at {}: {}", offset,
                      reinterpret_cast<const char*>(message));
      return;
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is missing
    context_ = pcre2_match_context_create(nullptr);
    if (context_) pcre2_set_match_limit(context_, kMatchLimit);
  }
  ~Pattern() {
    if (context_) pcre2_match_context_free(context_);
    if (code_) pcre2_code_free(code_);
  }

  // The leftmost match, or nothing (also when the search gives up).
  std::optional<std::string> find(std::string_view text) const {
    if (!code_) return std::nullopt;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!data) return std::nullopt;
    int found = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                            data, context_);
    std::optional<std::string> match;
    if (found > 0) {
      PCRE2_SIZE* span = pcre2_get_ovector_pointer(data);
      match = std::string(text.substr(span[0], span[1] - span[0]));
    }
    pcre2_match_data_free(data);
    return match;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

struct Patterns {
  Pattern url{R"((?i)https?://[^\s<>\x22\{\}\|\\\^\[\]]+)"};
  Pattern email{R"([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})"};
  Pattern date{
      R"(\b(\d{4}-\d{2}-\d{2}|\d{1,2}/\d{1,2}/\d{2,4}|(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]* \d{1,2},? \d{4})\b)"};
  Pattern file_path{
      R"((?:[A-Za-z]:\\[^\s<>\x22\{\}\|\\\^\[\]]+|/(?:[a-zA-Z0-9._\-]+/)+[a-zA-Z0-9._\-]*))"};
  Pattern price{R"([$\x{00A3}\x{20AC}\x{00A5}]\s*\d[\d,.]*|\d[\d,.]*\s*(?:USD|EUR|GBP|JPY))"};
  Pattern code{R"((?:fn |def |class |import |#include|var |let |const |function |\bif\s*\())"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

EntityAction copy_action(const std::string& label, const std::string& value) {
  return {label, "copy_to_clipboard", base::json::Json{{"text", value}}};
}

}  // namespace

base::json::OrderedJson to_json(const EntityAction& action) {
  base::json::OrderedJson out;
  out["label"] = action.label;
  out["tool"] = action.tool;
  out["args"] = base::json::to_ordered(action.args);
  return out;
}

base::json::OrderedJson to_json(const DetectedEntity& entity) {
  base::json::OrderedJson out;
  out["type"] = entity.type;
  out["value"] = entity.value;
  out["actions"] = base::json::OrderedJson::array();
  for (const auto& action : entity.actions) out["actions"].push_back(to_json(action));
  return out;
}

base::json::OrderedJson to_json(const QuickAction& action) {
  base::json::OrderedJson out;
  out["label"] = action.label;
  out["prompt"] = action.prompt;
  return out;
}

std::optional<DetectedEntity> detect_entity(std::string_view text) {
  if (blank(text)) return std::nullopt;
  const Patterns& p = patterns();
  if (auto value = p.url.find(text)) {
    return DetectedEntity{
        "url",
        *value,
        {{"Open", "open_url", base::json::Json{{"url", *value}}}, copy_action("Copy", *value)}};
  }
  if (auto value = p.email.find(text))
    return DetectedEntity{"email", *value, {copy_action("Copy", *value)}};
  if (auto value = p.date.find(text))
    return DetectedEntity{"date", *value, {copy_action("Copy", *value)}};
  if (auto value = p.file_path.find(text)) {
    return DetectedEntity{"file_path",
                          *value,
                          {{"Read", "read_file", base::json::Json{{"path", *value}}},
                           copy_action("Copy path", *value)}};
  }
  if (auto value = p.price.find(text))
    return DetectedEntity{"price", *value, {copy_action("Copy", *value)}};
  return std::nullopt;
}

ContentType detect_content_type(std::string_view text) {
  if (blank(text)) return ContentType::kUnknown;
  const Patterns& p = patterns();
  if (p.url.find(text)) return ContentType::kUrl;
  if (p.code.find(text)) return ContentType::kCode;
  if (text.find('|') == std::string_view::npos) return ContentType::kText;
  int lines_with_bar = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    if (line.find('|') != std::string_view::npos) ++lines_with_bar;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines_with_bar >= 2 ? ContentType::kTable : ContentType::kText;
}

std::vector<QuickAction> suggested_actions(ContentType kind) {
  switch (kind) {
    case ContentType::kText:
      return {{"Summarize", "Summarize the selected text concisely."},
              {"Explain", "Explain the selected text in simple terms."},
              {"Translate", "Translate the selected text to English."},
              {"Simplify", "Rewrite the selected text in simpler language."}};
    case ContentType::kCode:
      return {{"Explain", "Explain what this code does step by step."},
              {"Fix bugs", "Find and fix any bugs in this code."},
              {"Add comments", "Add clear comments to this code."},
              {"Convert", "Convert this code to Python."}};
    case ContentType::kImage:
    case ContentType::kChart:
      return {{"Describe", "Describe what you see in this image."},
              {"Extract text", "Extract any text visible in this image."}};
    case ContentType::kTable:
      return {{"Summarize", "Summarize the data in this table."},
              {"Export as list", "Convert this table to a bullet list."},
              {"Find patterns", "Identify patterns or trends in this table."}};
    case ContentType::kUrl:
      return {{"Open", "Open this URL in the browser."},
              {"Summarize page", "Summarize what this URL/page is about."},
              {"Copy", "Copy this URL to clipboard."}};
    case ContentType::kUi:
    case ContentType::kMixed:
    case ContentType::kUnknown:
      break;
  }
  return {{"Explain", "Explain what you see."},
          {"Summarize", "Summarize this content."},
          {"Ask anything", "What would you like to know?"}};
}

}  // namespace entity
