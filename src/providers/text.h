// Small text helpers the providers share for model ids and addresses. Pure;
// any thread. The text primitives (trimming, lower case, UTF-8 repair,
// character-wise cutting) are base::text's.
#pragma once

#include <string_view>

namespace providers::text {

// Every trailing "/" removed.
std::string_view without_trailing_slashes(std::string_view text);

bool contains(std::string_view text, std::string_view part);
bool starts_with(std::string_view text, std::string_view prefix);

}  // namespace providers::text
