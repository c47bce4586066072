#include "sensing/desk_limits.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/text.h"

namespace desk_limits {

std::int32_t within(const Range& range, std::optional<std::int64_t> asked) {
  if (!asked || *asked < 0) return range.otherwise;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(*asked, range.least, range.most));
}

Status typing_allowed(std::string_view text) {
  if (base::text::code_point_count(text) > kTypedCharacters)
    return fail(fmt::format("Type at most {} characters at a time.", kTypedCharacters));
  return {};
}

}  // namespace desk_limits
