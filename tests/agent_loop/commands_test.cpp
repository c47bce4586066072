// The agent commands through the router, as the overlay calls them: who may
// start a turn, that a started turn ends with one "ai-done" and one history
// entry, and the argument records the router reads.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../app/app_fixture.h"
#include "config/config.h"
#include "history/history.h"

namespace {

using app_test::AppFixture;
using namespace std::chrono_literals;

class AgentCommandsTest : public AppFixture {
 protected:
  void sign_in() {
    ASSERT_TRUE(
        account::service::account().keep(account::Session{.refresh_token = "r",
                                                          .email = "a@example.org",
                                                          .name = "A",
                                                          .verified_at = account::now_seconds()}));
  }
  void save(const std::string& agent, const std::string& provider) {
    config::AppConfig record = config::builtin();
    record.agent = agent;
    record.provider = provider;
    ASSERT_TRUE(config::save_config(record));
  }
  bool wait_for_event(const std::string& name, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& event : app_->events())
        if (event.event == name) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(AgentCommandsTest, OnlyASignedInUserWithTheBuiltInAssistantStartsATurn) {
  const std::string question = R"({"prompt":"Hi","selectedText":null,"screenshotB64":null})";
  // Signed out, even with a broken settings file.
  std::filesystem::create_directories(folder());
  std::ofstream(folder() / "config.json") << "{broken";
  EXPECT_EQ(outcome("overlay", "agent_query", question), "ERR Sign in to Tarvik first.");
  sign_in();
  save("claude", "openai");
  EXPECT_EQ(outcome("overlay", "agent_query", question), "ERR This needs Tarvik's own assistant.");
  EXPECT_TRUE(app_->events().empty());

  // Any other assistant value lets the built-in one answer; nothing listens
  // on the provider's port, so the turn ends at its first request.
  const auto saved_endpoints = base::endpoints::current();
  auto endpoints = saved_endpoints;
  endpoints.openai = "http://127.0.0.1:9";
  base::endpoints::install(endpoints);
  save("anything", "openai");
  EXPECT_EQ(outcome("overlay", "agent_query", question), "null");
  ASSERT_TRUE(wait_for_event("ai-done"));
  std::vector<std::string> names;
  for (const auto& event : app_->events()) names.push_back(event.event);
  EXPECT_EQ(names, (std::vector<std::string>{"agent-status", "ai-error", "ai-done"}));
  auto saved = history::load_history();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].content_type, "unknown");
  EXPECT_EQ(saved[0].query, "Hi");
  EXPECT_EQ(saved[0].response, "");
  base::endpoints::install(saved_endpoints);
}

}  // namespace
