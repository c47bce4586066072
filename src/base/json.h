// Strict JSON reading at the edges. Business logic never indexes raw JSON:
// records convert once, through these readers, and any mismatch becomes a
// sentence naming what was expected ("invalid type: null, expected a string").
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses exactly one JSON value (whitespace around it allowed). Refuses
// invalid UTF-8, trailing text and any object that names a key twice.
Result<Json> parse_strict(std::string_view text);
Result<OrderedJson> parse_strict_ordered(std::string_view text);
// The same for a record that skips keys it does not know whatever their
// value: when the text is an object, the value of each top-level key for
// which `known` answers false is dropped unread, and a key named twice inside
// it is no error (a top-level key named twice still is).
Result<Json> parse_strict_record(std::string_view text, bool (*known)(std::string_view key));

// How a value is described in a mismatch sentence: `null`, `boolean `true``,
// `integer `5``, `floating point `1.5``, `string "x"`, `a sequence`, `a map`.
std::string describe(const Json& value);

// Typed readers. Integers must be whole JSON numbers (no fraction, no
// exponent) within the range of the type; null is never accepted.
Result<std::string> read_string(const Json& value);
Result<bool> read_bool(const Json& value);
Result<double> read_number(const Json& value);
Result<std::uint64_t> read_u64(const Json& value);
Result<std::uint32_t> read_u32(const Json& value);
Result<std::uint16_t> read_u16(const Json& value);
Result<std::int32_t> read_i32(const Json& value);
Result<std::vector<std::string>> read_string_list(const Json& value);
Result<std::map<std::string, std::string>> read_string_map(const Json& value);

// Pretty form used by every file we write: two-space indentation, UTF-8 kept
// as is (invalid sequences replaced), no final newline.
std::string pretty(const OrderedJson& value);
std::string pretty(const Json& value);
// Compact form: no spaces, no line breaks.
std::string compact(const OrderedJson& value);
std::string compact(const Json& value);

// Converts between the sorted and the insertion-ordered JSON kinds.
OrderedJson to_ordered(const Json& value);
Json to_sorted(const OrderedJson& value);

}  // namespace base::json
