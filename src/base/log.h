// Diagnostics: one line on standard error with a bracketed area prefix, e.g.
// base::log::line("[account]", "signed in"). No levels, no log file. Lines from
// several threads never interleave. Never pass a secret here. (It lives in
// `base` because a global `log` would clash with the C maths function.)
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace base::log {

void write_line(std::string_view area, std::string_view text);

template <class... Args>
void line(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  write_line(area, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base::log
