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
  // Hosts under the reserved ".invalid" domain: an unconfigured build never
  // reaches a stranger's host.
  return Endpoints{
      .identity = "https://identity.tarvik.invalid",
      .client_id = "tarvikunsetclnt0",
      .account = "https://account.tarvik.invalid",
      .hosted_fallback = "https://hosted.tarvik.invalid/api",
      .groq = "https://api.groq.com",
      .openai = "https://api.openai.com",
      .anthropic = "https://api.anthropic.com",
  };
}

const Endpoints& current() { return slot(); }

void install(Endpoints endpoints) { slot() = std::move(endpoints); }

}  // namespace base::endpoints
