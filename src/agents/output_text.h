// Reading what outside programs print: their text split into lines. Pure
// functions; any thread. (Repairing their bytes and trimming are
// base::text's.)
#pragma once

#include <string_view>
#include <vector>

namespace agents::output_text {

// The lines of `text`: each ends at a line feed, a carriage return before it
// is dropped; a last line without a line feed counts too.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace agents::output_text
