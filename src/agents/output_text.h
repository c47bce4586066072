// Reading what outside programs print: their bytes as UTF-8 text (invalid
// sequences replaced), split into lines, trimmed. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace agents::output_text {

// `bytes` as UTF-8, each byte that does not start a valid sequence replaced
// by U+FFFD.
std::string lossy(std::string_view bytes);

// The lines of `text`: each ends at a line feed, a carriage return before it
// is dropped; a last line without a line feed counts too.
std::vector<std::string_view> lines(std::string_view text);

// `text` without ASCII white space at either end; ASCII lower case.
using base::text::lower;
using base::text::trim;

}  // namespace agents::output_text
