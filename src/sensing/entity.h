// Recognising the selection: the first entity in it (a web address, an
// e-mail address, a date, a file path, a price) with tool actions that fit,
// its content kind, and the quick-action prompts for that kind. The patterns
// are compiled once per process (PCRE2, Unicode \b and \d, with a match
// limit, since selections are user input). Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

enum class ContentType : std::uint8_t {
  kText = 0,
  kCode = 1,
  kImage = 2,
  kChart = 3,
  kTable = 4,
  kUi = 5,
  kUrl = 6,
  kMixed = 7,
  kUnknown = 8,
};

// "text", "code", "image", "chart", "table", "ui", "url", "mixed", "unknown".
std::string_view content_type_name(ContentType kind);

namespace entity {

struct EntityAction {
  std::string label;
  std::string tool;
  base::json::Json args;
};

struct DetectedEntity {
  std::string type;  // "url", "email", "date", "file_path" or "price"
  std::string value;
  std::vector<EntityAction> actions;
};

struct QuickAction {
  std::string label;
  std::string prompt;
};

base::json::OrderedJson to_json(const EntityAction& action);
base::json::OrderedJson to_json(const DetectedEntity& entity);
base::json::OrderedJson to_json(const QuickAction& action);

std::optional<DetectedEntity> detect_entity(std::string_view text);
ContentType detect_content_type(std::string_view text);
std::vector<QuickAction> suggested_actions(ContentType kind);

}  // namespace entity
