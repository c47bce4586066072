// Shared by the application-core tests: a headless shell with the four
// start-up windows and the real router installed, a throw-away settings
// folder through XDG_CONFIG_HOME, and a scoped environment variable.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../support/scoped_environment.h"
#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "app/router.h"
#include "app/startup.h"
#include "app/state.h"
#include "base/endpoints.h"
#include "base/json.h"
#include "control/state.h"
#include "platform/fake/secret_store.h"
#include "shell/headless.h"
#include "shell/windows.h"

namespace app_test {

using test_support::ScopedEnvironment;

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-app-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    xdg_.emplace("XDG_CONFIG_HOME", (root_ / "xdg").string());
    // Each test starts signed out, on a store of secrets of its own.
    const auto& endpoints = base::endpoints::current();
    account::service::install(std::make_shared<account::Account>(
        account::oauth::Clerk{.base = endpoints.identity, .client_id = endpoints.client_id},
        std::make_shared<account::vault::Credentials>(secrets_)));
    app_ = std::make_unique<shell::HeadlessApp>();
    app_->create_windows(shell::configured_windows());
    app_->set_command_handler(app::router::handler(app::router::Context{
        .app = app_.get(), .state = state_, .control = std::make_shared<control::ControlState>()}));
  }
  void TearDown() override {
    app::startup::stop_desktop_sensing();
    app_.reset();
    // Signed out again for whatever runs next in this process.
    const auto& endpoints = base::endpoints::current();
    account::service::install(std::make_shared<account::Account>(
        account::oauth::Clerk{.base = endpoints.identity, .client_id = endpoints.client_id},
        std::make_shared<account::vault::Credentials>(
            std::make_shared<platform::fake::MemorySecretStore>())));
    xdg_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Calls a command as `window`; arguments given as JSON text.
  Result<shell::Answer> call(const std::string& window, const std::string& command,
                             const std::string& args = "{}") {
    return app_->invoke(window, command, base::json::Json::parse(args), std::chrono::seconds(20));
  }
  // The answer as compact JSON text, or "ERR " and the sentence.
  std::string outcome(const std::string& window, const std::string& command,
                      const std::string& args = "{}") {
    auto answer = call(window, command, args);
    return answer ? base::json::compact(*answer) : "ERR " + answer.error();
  }

  std::filesystem::path folder() const { return root_ / "xdg" / "tarvik"; }

  std::filesystem::path root_;
  std::optional<ScopedEnvironment> xdg_;
  std::shared_ptr<platform::fake::MemorySecretStore> secrets_ =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>();
  std::unique_ptr<shell::HeadlessApp> app_;
};

}  // namespace app_test
