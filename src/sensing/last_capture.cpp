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

struct Screenshot {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::optional<std::string> base64;
};

Screenshot& screenshot() {
  static Screenshot slot;
  return slot;
}

}  // namespace

std::string last_desktop() { return desktop().get(); }
void set_last_desktop(std::string summary) { desktop().set(std::move(summary)); }
std::string last_selection() { return selection().get(); }
void set_last_selection(std::string text) { selection().set(std::move(text)); }

std::optional<std::string> last_screenshot(std::uint64_t generation) {
  Screenshot& slot = screenshot();
  std::lock_guard lock(slot.mutex);
  if (slot.generation != generation) return std::nullopt;
  return slot.base64;
}

void set_last_screenshot(std::uint64_t generation, std::optional<std::string> base64) {
  Screenshot& slot = screenshot();
  std::lock_guard lock(slot.mutex);
  slot.generation = generation;
  slot.base64 = std::move(base64);
}

}  // namespace context
