#include "agents/failures.h"

#include <fmt/format.h>

namespace agents::manager {

std::string explain(const LaunchSpec& spec, const acp::Failure& failure) {
  if (failure.is_text()) return fmt::format("{} problem: {}", spec.name, failure.clause());
  if (failure.asks_to_sign_in())
    return fmt::format("{} is not signed in. {}", spec.name, spec.sign_in_hint);
  return fmt::format("{} reported a problem. {}", spec.name, failure.error()->message);
}

void report(const Turn& turn, Ui& ui, const LaunchSpec& spec, acp::Failure failure) {
  if (turn.is_discarded()) return;
  ui.emit("ai-error", Json(explain(spec, failure)));
}

}  // namespace agents::manager
