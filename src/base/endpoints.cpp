#include "base/endpoints.h"

#include <utility>

namespace base::endpoints {
namespace {

Endpoints& slot() {
  static Endpoints endpoints = built_in();
  return endpoints;
}

}  // namespace

Endpoints built_in() {
  // Set when the build is configured (CMake cache variables, checked there);
  // unconfigured, they name hosts under the reserved ".invalid" domain, so
  // the program never reaches a stranger's host.
  return Endpoints{
      .identity = TARVIK_IDENTITY_URL,
      .client_id = TARVIK_CLIENT_ID,
      .account = TARVIK_ACCOUNT_SERVER_URL,
      .hosted_fallback = TARVIK_HOSTED_URL,
      .groq = "https://api.groq.com",
      .openai = "https://api.openai.com",
      .anthropic = "https://api.anthropic.com",
  };
}

const Endpoints& current() { return slot(); }

void install(Endpoints endpoints) { slot() = std::move(endpoints); }

}  // namespace base::endpoints
