// The ask pipeline's commands through the router, as the page calls them:
// what a signed-out user gets, the lists that need no account, and the
// arguments the router reads for them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "../app/app_fixture.h"
#include "../support/http_stub.h"
#include "base/endpoints.h"
#include "base/files.h"
#include "config/config.h"
#include "sensing/last_capture.h"

namespace {

namespace fs = std::filesystem;
using app_test::AppFixture;

class AskCommandsTest : public AppFixture {};

TEST_F(AskCommandsTest, SignedOutAskingAndSpeakingAnswerTheSignInSentenceAndEmitNothing) {
  EXPECT_EQ(
      outcome("overlay", "stream_query",
              R"({"prompt":"p","model":"m","query":"q","contentType":"text","contextPreview":""})"),
      "ERR Sign in to Tarvik first.");
  // Signed out comes before the recording is even decoded.
  EXPECT_EQ(
      outcome("overlay", "transcribe_audio", R"({"audioBase64":"%%%","mimeType":"audio/webm"})"),
      "ERR Sign in to Tarvik first.");
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(AskCommandsTest, ListsThatNeedNoAccountAnswerFromAnyWindow) {
  EXPECT_EQ(
      outcome("settings", "list_provider_models",
              R"({"provider":"anthropic","apiKey":"","baseUrl":""})"),
      R"(["claude-opus-4-5","claude-sonnet-4-5","claude-haiku-4-5","claude-3-5-sonnet-20241022",)"
      R"("claude-3-5-haiku-20241022","claude-3-opus-20240229","claude-3-sonnet-20240229",)"
      R"("claude-3-haiku-20240307"])");
  support::HttpStub ollama;
  ollama.on("GET", "/api/tags", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(200, R"({"models":[{"name":"qwen2.5vl:7b"},{"name":"llama3"}]})");
  });
  EXPECT_EQ(
      outcome("overlay", "list_provider_vision_models",
              R"({"provider":"ollama","apiKey":"","baseUrl":")" + ollama.base_url() + R"(/"})"),
      R"(["qwen2.5vl:7b"])");
  EXPECT_EQ(outcome("settings", "list_provider_models", R"({"provider":"groq","apiKey":""})"),
            "ERR invalid args `baseUrl` for command `list_provider_models`: command "
            "list_provider_models missing required key baseUrl");
}

TEST_F(AskCommandsTest, ListModelsFollowsTheSettings) {
  auto save = [&](const std::string& agent, const std::string& provider,
                  const std::string& base = "") {
    config::AppConfig record = config::builtin();
    record.agent = agent;
    record.provider = provider;
    record.ollama_base_url = base;
    ASSERT_TRUE(config::save_config(record));
  };
  // While an outside agent answers there is no model to choose.
  save("hermes", "groq");
  EXPECT_EQ(outcome("settings", "list_models"), "[]");
  // The hosted provider needs the account.
  save("", "managed");
  EXPECT_EQ(outcome("settings", "list_models"), "ERR Sign in to Tarvik first.");
  support::HttpStub ollama;
  ollama.on("GET", "/api/tags", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(200, R"({"models":[{"name":"b"},{"name":"a"}]})");
  });
  save("", "ollama", ollama.base_url());
  EXPECT_EQ(outcome("settings", "list_models"), R"(["b","a"])");
}

TEST_F(AskCommandsTest, AFirstQuestionCarriesTheCapturedSelectionAheadOfItsBlocks) {
  ASSERT_TRUE(
      account::service::account().keep(account::Session{.refresh_token = "r",
                                                        .email = "a@example.org",
                                                        .name = "A",
                                                        .verified_at = account::now_seconds()}));
  support::HttpStub provider;
  provider.on("POST", "/v1/chat/completions",
              [](const support::StubRequest&, support::StubWriter& reply) {
                reply.reply(200,
                            "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"
                            "data: [DONE]\n\n",
                            {{"Content-Type", "text/event-stream"}});
              });
  const auto saved_endpoints = base::endpoints::current();
  auto endpoints = saved_endpoints;
  endpoints.openai = provider.base_url();
  base::endpoints::install(endpoints);
  config::AppConfig record = config::builtin();
  record.provider = "openai";
  record.openai_api_key = "ok";
  ASSERT_TRUE(config::save_config(record));

  // What the user's message of the request the provider received says.
  auto asked = [&](const std::string& history) {
    std::string answer =
        outcome("overlay", "stream_query",
                R"({"prompt":"Summarize the selected text concisely.","model":"m","query":"q",)"
                R"("contentType":"text","contextPreview":"","conversationHistory":)" +
                    history + "}");
    EXPECT_EQ(answer, "null");
    if (provider.requests().empty()) return std::string("no request");
    auto body = base::json::Json::parse(provider.requests().back().body);
    return body["messages"].back()["content"].get<std::string>();
  };
  const std::string question = "Summarize the selected text concisely.";
  context::set_last_selection("Line one of the pick\nline two.");
  context::set_last_desktop("Editor (focused)\n");
  EXPECT_EQ(asked("[]"), "[SELECTED TEXT]:\nLine one of the pick\nline two.\n\n" + question +
                             "\n\n[DESKTOP when I summoned you]\nEditor (focused)\n[END DESKTOP]");
  // Later turns add nothing; no selection adds nothing.
  EXPECT_EQ(asked(R"([{"role":"user","content":"before"},{"role":"assistant","content":"ok"}])"),
            question);
  context::set_last_desktop("");
  context::set_last_selection("");
  EXPECT_EQ(asked("[]"), question);
  base::endpoints::install(saved_endpoints);
}

// A settings file that exists but does not read holds every way of asking
// back with the sentence that says so: nothing reaches the local server the
// file names, nor the hosted one the built-in record would use. A missing
// file still means the built-in record; settings saved again let questions
// through.
TEST_F(AskCommandsTest, ADamagedSettingsFileHoldsEveryQuestionBack) {
  support::HttpStub server;
  account::service::install(std::make_shared<account::Account>(
      account::oauth::Clerk{.base = server.base_url(), .client_id = "tarvik"},
      std::make_shared<account::vault::Credentials>(secrets_)));
  ASSERT_TRUE(
      account::service::account().keep(account::Session{.refresh_token = "r",
                                                        .email = "a@example.org",
                                                        .name = "A",
                                                        .verified_at = account::now_seconds()}));
  server.otherwise([](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(500, R"({"error":"no"})");
  });
  server.on("POST", "/oauth/token", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(200, R"({"access_token":"a","expires_in":3600})");
  });
  const auto saved_endpoints = base::endpoints::current();
  auto endpoints = saved_endpoints;
  endpoints.account = endpoints.identity = server.base_url();
  endpoints.hosted_fallback = server.url("/api");
  endpoints.groq = endpoints.openai = endpoints.anthropic = server.base_url();
  base::endpoints::install(endpoints);
  config::AppConfig local = config::builtin();
  local.provider = "ollama";
  local.ollama_base_url = server.base_url();
  ASSERT_TRUE(config::save_config(local));
  const std::string good = *base::files::read_all(folder() / "config.json");
  const fs::path file = folder() / "config.json";

  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"cut short", [&] { ASSERT_TRUE(base::files::write_atomic(file, good.substr(0, 200))); }},
      {"invalid JSON",
       [&] { ASSERT_TRUE(base::files::write_atomic(file, R"({"provider": "ollama",})")); }},
      {"emptied", [&] { ASSERT_TRUE(base::files::write_atomic(file, "")); }},
      {"a folder in its place", [&] { fs::create_directory(file); }},
      {"a named pipe in its place", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  const std::string question =
      R"({"prompt":"p","model":"m","query":"q","contentType":"text","contextPreview":""})";
  struct Ask {
    const char* window;
    const char* command;
    std::string args;
  };
  const std::vector<Ask> asks = {
      {"overlay", "stream_query", question},
      {"overlay", "agent_query", R"({"prompt":"p"})"},
      {"overlay", "external_query", R"({"prompt":"p","newSession":true,"newContext":true})"},
      {"overlay", "transcribe_audio", R"({"audioBase64":"AAAA","mimeType":"audio/webm"})"},
      {"settings", "list_models", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file);
    c.damage();
    const std::size_t events = app_->events().size();
    for (const Ask& ask : asks) {
      SCOPED_TRACE(ask.command);
      std::string answer = outcome(ask.window, ask.command, ask.args);
      EXPECT_TRUE(answer.starts_with("ERR The settings file could not be read (")) << answer;
      EXPECT_TRUE(answer.ends_with(
          "), so nothing is sent until it is fixed or the settings are saved again."))
          << answer;
    }
    EXPECT_EQ(app_->events().size(), events);
    EXPECT_TRUE(server.requests().empty()) << server.requests().front().path();
  }
  // The file is as the damage left it: the pipe is still a pipe.
  EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::fifo);

  // No file at all: the built-in record, the hosted service.
  fs::remove_all(file);
  (void)outcome("overlay", "stream_query", question);
  auto reached_hosted = [&] {
    for (const auto& request : server.requests())
      if (request.path().starts_with("/api/")) return true;
    return false;
  };
  EXPECT_TRUE(reached_hosted());
  // Saved again: the question is no longer held back and goes where the
  // settings say, the local Ollama server on its own port, not the hosted
  // service.
  ASSERT_TRUE(config::save_config(local));
  const std::size_t before = server.requests().size();
  const std::string answer = outcome("overlay", "stream_query", question);
  EXPECT_FALSE(answer.starts_with("ERR The settings file could not be read")) << answer;
  EXPECT_EQ(server.requests().size(), before);
  base::endpoints::install(saved_endpoints);
}

}  // namespace
