// The maker's account server and hosted model service as the rest of the core
// reaches them: the hosted service's base address and the bearer token its
// requests carry. Any thread but the main thread may call these (the token
// may need a network refresh).
#pragma once

#include <string>

#include "base/result.h"

namespace account::service {

// Base address of the hosted ("managed") model service, ending in "/api";
// callers append their own paths ("/chat/completions", "/models", "/stt").
std::string managed_endpoint();

// The access token the hosted model service expects as "Bearer TOKEN", or the
// sentence that tells the user why there is none ("Sign in to Tarvik first.").
Result<std::string> managed_token();

}  // namespace account::service
