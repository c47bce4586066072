// Shared by the agent-turn tests: the provider fixture (headless shell,
// throw-away settings folder, loopback stub for the providers) plus a
// scripted model that answers each round of a turn with its own handler, the
// request bodies of every round, and helpers that write stream lines.
#pragma once

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../providers/provider_fixture.h"
#include "agent_loop/turn.h"
#include "app/state.h"

namespace agent_test {

using base::json::Json;
using namespace std::chrono_literals;

// One OpenAI-style event-stream line.
inline std::string sse(const Json& event) { return "data: " + base::json::compact(event) + "\n\n"; }
inline std::string text_delta(const std::string& text) {
  return sse(Json{{"choices", Json::array({Json{{"delta", {{"content", text}}}}})}});
}
inline std::string call_delta(const Json& element) {
  return sse(
      Json{{"choices", Json::array({Json{{"delta", {{"tool_calls", Json::array({element})}}}}})}});
}
inline const std::string kDone = "data: [DONE]\n\n";

class AgentFixture : public provider_test::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    settings_ = config::builtin();
    settings_.provider = "openai";
    settings_.openai_api_key = "sk-test";
    settings_.default_model = "gpt-test";
    settings_.system_prompt = "Be brief.";
    settings_.read_allowed_roots = {root_.string()};
  }

  // Answers the rounds in order at `path`; a round past the script is a 500.
  void script(const std::string& path, std::vector<support::StubHandler> rounds) {
    rounds_ = std::move(rounds);
    stub_.on("POST", path, [this](const support::StubRequest& request, support::StubWriter& reply) {
      std::size_t round = next_round_++;
      if (round < rounds_.size()) return rounds_[round](request, reply);
      reply.json(500, R"({"error":{"message":"no more rounds"}})");
    });
  }

  agent_loop::TurnInputs inputs(const std::string& prompt) {
    return agent_loop::TurnInputs{.prompt = prompt,
                                  .selected_text = std::nullopt,
                                  .screenshot = std::nullopt,
                                  .window_title = std::nullopt,
                                  .app_context = std::nullopt,
                                  .history = {},
                                  .settings = settings_,
                                  .content_type = "text",
                                  .history_query = prompt};
  }

  // Runs one turn to its end on this thread.
  void run(agent_loop::TurnInputs turn) {
    agent_loop::run(app_, std::move(turn), approvals_, waits_);
  }

  // The request bodies received so far, parsed.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const auto& request : stub_.requests()) out.push_back(Json::parse(request.body));
    return out;
  }

  // The event names in order (payloads left out).
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& event : app_.events()) out.push_back(event.event);
    return out;
  }
  std::vector<Json> payloads(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& event : app_.events())
      if (event.event == name) out.push_back(event.payload);
    return out;
  }

  std::vector<Json> audit_lines() const {
    std::vector<Json> out;
    std::ifstream in(root_ / "xdg" / "tarvik" / "audit.log");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Answers every approval request with `decision` as soon as it is shown.
  void answer_approvals(bool decision) {
    app_.set_event_listener([this, decision](const shell::EmittedEvent& event) {
      if (event.event == "approval-required")
        approvals_->decide(event.payload["call_id"].get<std::string>(), decision);
    });
  }

  config::AppConfig settings_;
  std::shared_ptr<app::Approvals> approvals_ = std::make_shared<app::Approvals>();
  agent_loop::TurnWaits waits_{
      .stream = {.connect = 5s, .idle = 2s},
      .call = {.approval = 5s, .after_hiding = 1ms, .before_screenshot = 1ms},
      .rate_limit_pause = 3s};
  std::vector<support::StubHandler> rounds_;
  std::atomic<std::size_t> next_round_{0};
};

}  // namespace agent_test
