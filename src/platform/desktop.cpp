#include "platform/desktop.h"

#include <mutex>

#include "platform/fake/desk.h"

namespace platform {
namespace {

std::mutex installed_mutex;

std::shared_ptr<const Desktop>& installed() {
  static std::shared_ptr<const Desktop> desktop;
  return desktop;
}

}  // namespace

std::shared_ptr<const Desktop> current() {
  std::lock_guard lock(installed_mutex);
  auto& desktop = installed();
  if (!desktop) {
    // Nothing installed: a desktop with no display, so nothing is touched.
    auto desk = fake::Desk::create();
    desk->set_display(false);
    desktop = desk->desktop();
  }
  return desktop;
}

void install(std::shared_ptr<const Desktop> desktop) {
  std::lock_guard lock(installed_mutex);
  installed() = std::move(desktop);
}

}  // namespace platform
