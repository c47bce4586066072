#include "base/json.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

namespace base::json {
namespace {

// `known`, when given, names the top-level keys of an object whose values are
// kept; the value of any other top-level key is dropped unread, so a key named
// twice inside it is no error.
template <class J>
Result<J> parse_with_duplicate_check(std::string_view text,
                                     bool (*known)(std::string_view key) = nullptr) {
  std::vector<std::unordered_set<std::string>> open_objects;
  std::string duplicate;
  bool skipping = false;  // inside the value of an unknown top-level key
  auto callback = [&](int depth, nlohmann::detail::parse_event_t event, J& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    switch (event) {
      case Event::object_start:
        open_objects.emplace_back();
        break;
      case Event::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Event::key:
        if (known != nullptr && depth == 1 && parsed.is_string())
          skipping = !known(parsed.template get_ref<const std::string&>());
        if (skipping && depth > 1) break;
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.template get_ref<const std::string&>()).second &&
            duplicate.empty()) {
          duplicate = parsed.template get<std::string>();
        }
        if (skipping && depth == 1) return false;  // drop the unknown key's value
        break;
      default:
        break;
    }
    return true;
  };
  J value = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("the text is not valid JSON");
  if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
  return value;
}

template <class T>
Result<T> read_unsigned(const Json& value, std::string_view type_name) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<T>::max())
      return fail(fmt::format("invalid value: {}, expected {}", describe(value), type_name));
    return static_cast<T>(number);
  }
  if (value.is_number_integer())  // negative
    return fail(fmt::format("invalid value: {}, expected {}", describe(value), type_name));
  return fail(fmt::format("invalid type: {}, expected {}", describe(value), type_name));
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_with_duplicate_check<Json>(text); }

Result<OrderedJson> parse_strict_ordered(std::string_view text) {
  return parse_with_duplicate_check<OrderedJson>(text);
}

Result<Json> parse_strict_record(std::string_view text, bool (*known)(std::string_view key)) {
  return parse_with_duplicate_check<Json>(text, known);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return fail(fmt::format("invalid type: {}, expected a string", describe(value)));
  return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean", describe(value)));
  return value.get<bool>();
}

Result<double> read_number(const Json& value) {
  if (!value.is_number()) return fail(fmt::format("invalid type: {}, expected f64", describe(value)));
  return value.get<double>();
}

Result<std::uint64_t> read_u64(const Json& value) { return read_unsigned<std::uint64_t>(value, "u64"); }
Result<std::uint32_t> read_u32(const Json& value) { return read_unsigned<std::uint32_t>(value, "u32"); }
Result<std::uint16_t> read_u16(const Json& value) { return read_unsigned<std::uint16_t>(value, "u16"); }

Result<std::int32_t> read_i32(const Json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return fail(fmt::format("invalid value: {}, expected i32", describe(value)));
    return static_cast<std::int32_t>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
      return fail(fmt::format("invalid value: {}, expected i32", describe(value)));
    return static_cast<std::int32_t>(number);
  }
  return fail(fmt::format("invalid type: {}, expected i32", describe(value)));
}

Result<std::vector<std::string>> read_string_list(const Json& value) {
  if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", describe(value)));
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const auto& element : value) list.push_back(TRY(read_string(element)));
  return list;
}

Result<std::map<std::string, std::string>> read_string_map(const Json& value) {
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected a map", describe(value)));
  std::map<std::string, std::string> map;
  for (const auto& [key, element] : value.items()) map[key] = TRY(read_string(element));
  return map;
}

std::string pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

OrderedJson to_ordered(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [key, element] : value.items()) out[key] = to_ordered(element);
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& element : value) out.push_back(to_ordered(element));
      return out;
    }
    case Json::value_t::null: return nullptr;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return value.get<std::string>();
    default: return nullptr;
  }
}

Json to_sorted(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, element] : value.items()) out[key] = to_sorted(element);
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) out.push_back(to_sorted(element));
      return out;
    }
    case OrderedJson::value_t::null: return nullptr;
    case OrderedJson::value_t::boolean: return value.get<bool>();
    case OrderedJson::value_t::number_integer: return value.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned: return value.get<std::uint64_t>();
    case OrderedJson::value_t::number_float: return value.get<double>();
    case OrderedJson::value_t::string: return value.get<std::string>();
    default: return nullptr;
  }
}

}  // namespace base::json
