// Reply: the one answer of one page command. A command answers exactly once:
// a second answer is ignored (and logged), and a reply dropped without an
// answer answers a fallback sentence so the page never waits for ever.
// Copies share one state; any thread may answer. An answer keeps the key
// order its command gave it (the settings record is answered in its
// declared order), so it is an insertion-ordered JSON value; a plain
// nlohmann::json converts to it implicitly.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace shell {

using Answer = nlohmann::ordered_json;

class Reply {
 public:
  using Sink = std::function<void(Result<Answer>)>;

  Reply() = default;
  Reply(std::string command, Sink sink);

  // Answers the page; answers after the first are dropped.
  void answer(Result<Answer> result) const;
  void ok(Answer value = nullptr) const { answer(std::move(value)); }
  void error(std::string sentence) const { answer(fail(std::move(sentence))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace shell
