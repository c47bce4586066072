// Shared by the provider tests: a headless shell that records events, a
// throw-away settings folder (the history lands there), a loopback stub
// that plays the providers, and the providers' addresses pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/http_stub.h"
#include "../support/scoped_environment.h"
#include "base/endpoints.h"
#include "base/json.h"
#include "history/history.h"
#include "providers/answer.h"
#include "shell/headless.h"

namespace provider_test {

using base::json::Json;

class ProviderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-providers-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    xdg_.emplace("XDG_CONFIG_HOME", (root_ / "xdg").string());
    saved_ = base::endpoints::current();
    base::endpoints::Endpoints endpoints = saved_;
    endpoints.groq = stub_.url("/groq");
    endpoints.openai = stub_.url("/openai");
    endpoints.anthropic = stub_.url("/anthropic");
    endpoints.account = stub_.base_url();
    base::endpoints::install(endpoints);
  }
  void TearDown() override {
    // The handlers a derived fixture gives the stub may use its members,
    // which go before this class's stub would stop by itself.
    stub_.stop();
    base::endpoints::install(saved_);
    xdg_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The events emitted so far as "name payload" lines.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& event : app_.events())
      out.push_back(event.event + " " + base::json::compact(event.payload));
    return out;
  }

  static providers::Turn turn(std::vector<Json> history = {},
                              std::optional<std::vector<std::string>> images = std::nullopt) {
    return providers::Turn{.question = "Question?",
                           .model = "model-1",
                           .history = std::move(history),
                           .query = "typed query",
                           .content_type = "text",
                           .context_preview = "preview",
                           .system = "System text.",
                           .images = std::move(images)};
  }

  // Streams `lines` as a chunked server-sent-event body, one write per
  // piece given.
  static support::StubHandler chunked(std::vector<std::string> pieces, int status = 200,
                                      std::string content_type = "text/event-stream") {
    return [pieces = std::move(pieces), status, content_type](const support::StubRequest&,
                                                              support::StubWriter& reply) {
      if (!reply.start_chunked(status, {{"Content-Type", content_type}})) return;
      for (const auto& piece : pieces) {
        if (!reply.chunk(piece)) return;
        reply.pause(std::chrono::milliseconds(5));
      }
      reply.end_chunked();
    };
  }

  std::filesystem::path root_;
  std::optional<test_support::ScopedEnvironment> xdg_;
  base::endpoints::Endpoints saved_;
  support::HttpStub stub_;
  shell::HeadlessApp app_;
};

}  // namespace provider_test
