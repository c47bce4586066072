// Every unit test starts with a signed-out account on an in-memory store of
// secrets, never the desktop keyring: the command-line tests keep a real
// session there while other tests run, and a test that asks whether the user
// is signed in must not see it. Tests that need an account install their own.
#include <gtest/gtest.h>

#include <memory>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "base/endpoints.h"
#include "platform/fake/secret_store.h"

namespace {

class SignedOutByDefault : public testing::Environment {
 public:
  void SetUp() override {
    const auto& endpoints = base::endpoints::current();
    account::service::install(std::make_shared<account::Account>(
        account::oauth::Clerk{.base = endpoints.identity, .client_id = endpoints.client_id},
        std::make_shared<account::vault::Credentials>(
            std::make_shared<platform::fake::MemorySecretStore>())));
  }
};

[[maybe_unused]] testing::Environment* const kSignedOutByDefault =
    testing::AddGlobalTestEnvironment(new SignedOutByDefault);

TEST(HermeticAccount, UnitTestsStartSignedOut) { EXPECT_FALSE(account::signed_in()); }

}  // namespace
