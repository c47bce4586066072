// The hosted model as the driver of an Act-mode task.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace control::brain {

// The hosted model service: where to send chat completions and how to get
// the bearer token. The token is asked for before every request (the
// account keeps it cached and renews it), since a task can outlive one.
struct Managed {
  std::string url;  // the service's base address + "/chat/completions"
  std::function<Result<std::string>()> token;
};

}  // namespace control::brain
