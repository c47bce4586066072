#include "account/service.h"

#include "base/endpoints.h"

namespace account::service {

std::string managed_endpoint() { return base::endpoints::current().account + "/api"; }

Result<std::string> managed_token() {
  return fail("Your Tarvik account is not available in this build yet.");
}

}  // namespace account::service
