// What a model may ask of the desk in one call, for the agent's tools and
// Act mode's screen actions alike: how many wheel notches, how many clicks,
// how many characters typed. Every amount a model gives is read into its
// range here, in 64 bits and without overflow, so a tool and a screen action
// never disagree about what is too much, and no call can keep the desk busy
// for long. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace desk_limits {

// An amount's range and the amount taken when none (or a negative one) is
// given.
struct Range {
  std::int32_t least;
  std::int32_t most;
  std::int32_t otherwise;
};

// Wheel notches of one scroll.
inline constexpr Range kScrollNotches{1, 20, 3};
// Clicks of one click action (a double or triple click at most).
inline constexpr Range kClicks{1, 3, 1};
// Characters (code points) typed by one call.
inline constexpr std::size_t kTypedCharacters = 2000;

// `asked` read into `range`: nothing, or a negative number, gives its
// `otherwise`; anything else is clamped to `least`..`most`.
std::int32_t within(const Range& range, std::optional<std::int64_t> asked);

// The amount a model wrote (a JSON value) read into `range`: only a whole
// number counts, however large (past the 64-bit range it is the most);
// anything else (absent, a fraction, text) is as none.
std::int32_t amount(const Range& range, const base::json::Json& asked);

// Whether `text` may be typed in one call: "Type at most 2000 characters at
// a time." when it is longer (counted in code points, as written).
Status typing_allowed(std::string_view text);

}  // namespace desk_limits
