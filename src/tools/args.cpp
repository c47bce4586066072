#include "tools/args.h"

namespace tools::args {

using base::json::Json;

namespace {
const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}
}  // namespace

std::optional<std::string> text(const Json& args, const char* key) {
  const Json* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> integer(const Json& args, const char* key) {
  const Json* value = member(args, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::vector<std::string> text_list(const Json& args, const char* key) {
  std::vector<std::string> list;
  const Json* value = member(args, key);
  if (value == nullptr || !value->is_array()) return list;
  for (const auto& element : *value)
    if (element.is_string()) list.push_back(element.get<std::string>());
  return list;
}

}  // namespace tools::args
