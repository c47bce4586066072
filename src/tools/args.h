// Reading a tool's JSON arguments by key: a key that is missing or holds
// another JSON type than the one read counts as absent, and arguments that
// are not an object have no keys. Shared by the safety policy and the tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tools::args {

// A JSON string.
std::optional<std::string> text(const base::json::Json& args, const char* key);
// A whole JSON number within the signed 64-bit range (fractions and larger
// numbers are absent).
std::optional<std::int64_t> integer(const base::json::Json& args, const char* key);
// The string elements of a JSON array, in order; anything else is empty.
std::vector<std::string> text_list(const base::json::Json& args, const char* key);

}  // namespace tools::args
