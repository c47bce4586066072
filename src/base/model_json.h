// The one reading of JSON a model writes: a function call's arguments, a
// call in the text of its reply. Strict, as `parse_strict` reads (a key
// named twice is refused: the model may have meant either), and bounded as
// a server's reply is (`kMaxDepth`, `kMaxValues`, both measured by one scan
// before anything is built). Every reader of a model's calls (the agent
// turn's two protocols, Act mode) uses it, so each refuses the same texts
// for the same reasons.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace base::json {

// The reason given for JSON that holds more than `limit` values.
std::string too_many(std::size_t limit = kMaxValues);

// The value, or why it could not be read, as a clause the model can act on:
// "duplicate field `path`", "the JSON nests deeper than 256 levels", "the
// JSON holds more than 262144 values", "the JSON holds a number too large to
// read", "the text is not valid JSON".
Result<Json> parse_from_model(std::string_view text);

// A tool call the model wrote (its arguments, or the whole tagged call):
// read as `parse_from_model` reads, except that a lone UTF-16 surrogate
// escape is refused ("the text holds `\ud800`, half of a UTF-16 surrogate
// pair, which stands for no character") instead of read as U+FFFD: a call
// names paths, keys and text exactly, and one silently changed would act on
// something else.
Result<Json> parse_call_from_model(std::string_view text);

}  // namespace base::json
