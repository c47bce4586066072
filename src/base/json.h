// Strict JSON reading at the edges. Business logic never indexes raw JSON:
// records convert once, through these readers, and any mismatch becomes a
// sentence naming what was expected ("invalid type: null, expected a string").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// How deep JSON from outside (pages, files, servers, child processes) may
// nest arrays and objects inside each other. Copying, comparing and printing
// a value each recurse once per level, so deeper text is refused before
// anything is built from it.
inline constexpr std::size_t kMaxDepth = 256;

// The reason given for text that is not JSON at all.
inline constexpr std::string_view kNotJson = "the text is not valid JSON";

// The reason given for JSON that nests deeper than `limit` levels.
std::string too_deep(std::size_t limit = kMaxDepth);

// Parses exactly one JSON value (whitespace around it allowed). Refuses
// invalid UTF-8, trailing text, any object that names a key twice and text
// that nests deeper than `max_depth`. A lone UTF-16 surrogate escape (half an
// emoji, as a page's JSON.stringify writes text cut in the middle of a pair)
// reads as U+FFFD. One pass over the text: its cost grows with its length
// alone, whatever its shape (many small objects, many keys, long strings).
Result<Json> parse_strict(std::string_view text, std::size_t max_depth = kMaxDepth);
Result<OrderedJson> parse_strict_ordered(std::string_view text, std::size_t max_depth = kMaxDepth);

// The keys of the object `text` holds, in the order written, or of the
// object its top-level member `member` holds when one is named. Read in one
// pass that builds no value, so a call with many arguments costs no more
// than its length. Nothing when the text is not JSON as `parse_strict` reads
// it (a key named twice anywhere included) or holds no such object.
std::optional<std::vector<std::string>> object_keys(std::string_view text,
                                                    std::string_view member = {});

// How many values one JSON text from a network peer may hold. Each value
// built costs tens of bytes, so a wide reply of a few megabytes would
// otherwise cost hundreds; a real model list holds a few thousand.
inline constexpr std::size_t kMaxValues = std::size_t{1} << 18;

// Parses JSON that a network peer sent: a server's reply or error body, a
// line of a stream. Read as the peers' own libraries read it (the last of a
// repeated key wins; a lone surrogate escape reads as U+FFFD), but bounded:
// text that nests deeper than `max_depth` or holds more than `max_values`
// values is refused by one scan before anything is built, so any reply costs
// at most a small multiple of its own size.
Result<Json> parse_bounded(std::string_view text, std::size_t max_depth = kMaxDepth,
                           std::size_t max_values = kMaxValues);

// The deepest nesting of arrays and objects in `text`, found by one scan that
// builds nothing (so any depth is safe to measure). Text that is not JSON is
// scanned as far as it goes.
std::size_t nesting_depth(std::string_view text);

// Whether a value nests deeper than `limit` levels; measured without
// recursion, so a value built in code at any depth is safe to check.
bool nests_deeper_than(const Json& value, std::size_t limit = kMaxDepth);

// The texts of the elements of a JSON array, without parsing them, so that
// each can be read (or left out) on its own. Fails when the text is not one
// array with only white space around it; each element still has to be parsed.
Result<std::vector<std::string_view>> array_elements(std::string_view text);

// For a text that did not parse: the whole-number value of the member `key`
// of its outermost object, read as far as the text allows.
std::optional<std::int64_t> salvage_integer_member(std::string_view text, std::string_view key);

// For a text that parsed as an object: the text of the value of its
// top-level member `key` exactly as written (the last one when the key is
// named twice), without the white space around it. Keys are compared as
// they read, escapes decoded.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key);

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
// as is (invalid sequences replaced), no final newline. Values nested more
// than kIndentedLevels deep are written compact on their line: indenting every
// level would make the text grow with the square of the depth.
inline constexpr std::size_t kIndentedLevels = 10;
std::string pretty(const OrderedJson& value);
std::string pretty(const Json& value);
// Compact form: no spaces, no line breaks.
std::string compact(const OrderedJson& value);
std::string compact(const Json& value);
// The length of the compact form, found without writing it.
std::size_t compact_size(const Json& value);

// Converts between the sorted and the insertion-ordered JSON kinds.
OrderedJson to_ordered(const Json& value);
Json to_sorted(const OrderedJson& value);

}  // namespace base::json
