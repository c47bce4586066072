// Typed reading of a page command's arguments. Each command reads its
// arguments, in the order of its table entry, from the JSON object the page
// sent, by their exact camelCase keys. The first key that is missing or of the
// wrong kind rejects the call with one sentence:
//   invalid args `KEY` for command `NAME`: REASON
// where REASON is "command NAME missing required key KEY" for a missing key,
// or the JSON reader's description of the mismatch. Optional kinds take null
// and an absent key alike as "none". Used on whichever thread runs the
// command; one reader per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace app {

class ArgReader {
 public:
  using Json = base::json::Json;

  ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // Any JSON number, as a 64-bit float.
  Result<double> number(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;
  // Records read by their own rules.
  Result<config::AppConfig> app_config(std::string_view key) const;
  Result<config::RemoteHermes> remote_hermes(std::string_view key) const;
  // A record whose own reader is not part of this build yet: any JSON object,
  // kept as it is.
  Result<Json> object(std::string_view key) const;

  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_strings(std::string_view key) const;
  // Any JSON value, null included, for a record with its own reader.
  Result<Json> value(std::string_view key) const;
  // The sentence that rejects the value under `key` for `reason`.
  std::string rejection(std::string_view key, std::string_view reason) const;

  // A JSON value passed on unchanged; null and absent are none.
  Result<std::optional<Json>> optional_value(std::string_view key) const;
  // An array of JSON values, each passed on unchanged.
  Result<std::optional<std::vector<Json>>> optional_values(std::string_view key) const;

 private:
  // The value under `key`, or nullptr when the key is absent.
  const Json* find(std::string_view key) const;
  template <class T, class Read>
  Result<T> required(std::string_view key, Read read) const;
  template <class T, class Read>
  Result<std::optional<T>> optional(std::string_view key, Read read) const;

  std::string_view command_;
  const Json& args_;
};

}  // namespace app
