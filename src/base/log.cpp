#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace base::log {

void write_line(std::string_view area, std::string_view text) {
  static std::mutex mutex;
  std::string whole;
  whole.reserve(area.size() + text.size() + 2);
  whole.append(area);
  if (!area.empty()) whole.push_back(' ');
  whole.append(text);
  whole.push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace base::log
