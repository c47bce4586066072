// Shared by the Act-mode tests: a window as the fake desk lists it, and the
// script a loopback chat-completions service answers from.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "support/http_stub.h"

namespace {

inline platform::OnScreen window(std::int64_t number, std::string klass, std::int32_t pid, double x,
                                 double y, double width, double height, std::int64_t layer = 0) {
  platform::OnScreen entry;
  entry.number = number;
  entry.app_class = klass;
  entry.owner = klass;
  entry.name = klass + " window";
  entry.pid = pid;
  entry.x = x, entry.y = y, entry.width = width, entry.height = height;
  entry.layer = layer;
  return entry;
}

// The answers a stub service gives, one per request, in order; the server's
// threads take them while the test adds more.
class ChatScript {
 public:
  using Answer = std::function<void(support::StubWriter&)>;

  void then(Answer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }
  // The next answer, or an empty one once the script is used up.
  Answer next() {
    std::lock_guard lock(mutex_);
    if (script_.empty()) return {};
    Answer answer = std::move(script_.front());
    script_.erase(script_.begin());
    return answer;
  }

 private:
  std::mutex mutex_;
  std::vector<Answer> script_;
};

}  // namespace
