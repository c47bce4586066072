#include "sensing/last_capture.h"

#include <mutex>
#include <utility>

namespace context {
namespace {

struct Slot {
  std::mutex mutex;
  std::string value;

  std::string get() {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(std::string text) {
    std::lock_guard lock(mutex);
    value = std::move(text);
  }
};

Slot& desktop() {
  static Slot slot;
  return slot;
}

Slot& selection() {
  static Slot slot;
  return slot;
}

}  // namespace

std::string last_desktop() { return desktop().get(); }
void set_last_desktop(std::string summary) { desktop().set(std::move(summary)); }
std::string last_selection() { return selection().get(); }
void set_last_selection(std::string text) { selection().set(std::move(text)); }

}  // namespace context
