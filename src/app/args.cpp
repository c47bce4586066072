#include "app/args.h"

#include <fmt/format.h>

namespace app {
namespace {

using base::json::Json;

Result<Json> read_object(const Json& value) {
  if (!value.is_object())
    return fail(fmt::format("invalid type: {}, expected a map", base::json::describe(value)));
  return value;
}

Result<std::vector<Json>> read_values(const Json& value) {
  if (!value.is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence", base::json::describe(value)));
  return std::vector<Json>(value.begin(), value.end());
}

}  // namespace

const Json* ArgReader::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto found = args_.find(key);
  return found == args_.end() ? nullptr : &*found;
}

std::string ArgReader::rejection(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

template <class T, class Read>
Result<T> ArgReader::required(std::string_view key, Read read) const {
  const Json* value = find(key);
  if (value == nullptr)
    return fail(rejection(key, fmt::format("command {} missing required key {}", command_, key)));
  Result<T> read_value = read(*value);
  if (!read_value) return fail(rejection(key, read_value.error()));
  return read_value;
}

template <class T, class Read>
Result<std::optional<T>> ArgReader::optional(std::string_view key, Read read) const {
  const Json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  Result<T> read_value = read(*value);
  if (!read_value) return fail(rejection(key, read_value.error()));
  return std::optional<T>(std::move(*read_value));
}

Result<std::string> ArgReader::string(std::string_view key) const {
  return required<std::string>(key, base::json::read_string);
}
Result<bool> ArgReader::boolean(std::string_view key) const {
  return required<bool>(key, base::json::read_bool);
}
Result<double> ArgReader::number(std::string_view key) const {
  return required<double>(key, base::json::read_number);
}
Result<std::uint64_t> ArgReader::u64(std::string_view key) const {
  return required<std::uint64_t>(key, base::json::read_u64);
}
Result<std::vector<std::string>> ArgReader::strings(std::string_view key) const {
  return required<std::vector<std::string>>(key, base::json::read_string_list);
}
Result<config::AppConfig> ArgReader::app_config(std::string_view key) const {
  return required<config::AppConfig>(key,
                                     [](const Json& value) { return config::from_json(value); });
}
Result<config::RemoteHermes> ArgReader::remote_hermes(std::string_view key) const {
  return required<config::RemoteHermes>(
      key, [](const Json& value) { return config::remote_from_json(value); });
}
Result<Json> ArgReader::value(std::string_view key) const {
  return required<Json>(key, [](const Json& value) -> Result<Json> { return value; });
}
Result<Json> ArgReader::object(std::string_view key) const {
  return required<Json>(key, read_object);
}

Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const {
  return optional<std::string>(key, base::json::read_string);
}
Result<std::optional<bool>> ArgReader::optional_boolean(std::string_view key) const {
  return optional<bool>(key, base::json::read_bool);
}
Result<std::optional<std::uint32_t>> ArgReader::optional_u32(std::string_view key) const {
  return optional<std::uint32_t>(key, base::json::read_u32);
}
Result<std::optional<std::vector<std::string>>> ArgReader::optional_strings(
    std::string_view key) const {
  return optional<std::vector<std::string>>(key, base::json::read_string_list);
}
Result<std::optional<Json>> ArgReader::optional_value(std::string_view key) const {
  return optional<Json>(key, [](const Json& value) -> Result<Json> { return value; });
}
Result<std::optional<std::vector<Json>>> ArgReader::optional_values(std::string_view key) const {
  return optional<std::vector<Json>>(key, read_values);
}

}  // namespace app
