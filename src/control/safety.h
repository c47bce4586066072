// Act mode's description of a window as its checks see it: the application
// it belongs to, its title, its identity number and whether it is ours.
#pragma once

#include <cstdint>
#include <string>

namespace control::safety {

struct Window {
  std::string klass{};      // the application's identifier (WM_CLASS class)
  std::string title{};      // the window title
  std::int64_t number = 0;  // the window id, or the negated pid of a windowless application
  bool own = false;         // it belongs to this program
};

}  // namespace control::safety
