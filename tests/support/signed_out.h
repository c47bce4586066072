// Test helper: puts back the program's services as a test found them, with
// no one signed in, so that a test that signed in against a stub of its own
// (which ends with it) does not leave the tests after it a session that
// reaches nothing.
#pragma once

#include <memory>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "base/endpoints.h"
#include "platform/fake/secret_store.h"

namespace test_support {

inline void sign_out_to(const base::endpoints::Endpoints& endpoints) {
  base::endpoints::install(endpoints);
  account::service::install(std::make_shared<account::Account>(
      account::oauth::Clerk{.base = endpoints.identity, .client_id = endpoints.client_id},
      std::make_shared<account::vault::Credentials>(
          std::make_shared<platform::fake::MemorySecretStore>())));
}

}  // namespace test_support
