#include "sensing/desk_limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace desk_limits {

std::int32_t within(const Range& range, std::optional<std::int64_t> asked) {
  if (!asked || *asked < 0) return range.otherwise;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(*asked, range.least, range.most));
}

std::int32_t amount(const Range& range, const base::json::Json& asked) {
  if (asked.is_number_unsigned())
    return within(range,
                  std::optional<std::int64_t>(std::min<std::uint64_t>(
                      asked.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max())));
  if (asked.is_number_integer()) return within(range, asked.get<std::int64_t>());
  return range.otherwise;
}

Status typing_allowed(std::string_view text) {
  if (base::text::code_point_count(text) > kTypedCharacters)
    return fail(fmt::format("Type at most {} characters at a time.", kTypedCharacters));
  return {};
}

}  // namespace desk_limits
