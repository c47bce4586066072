// The agent loop's model request per provider: address, credentials, body
// (tools present or absent, max_tokens, model choice, images kept or
// dropped), the lines handed on, and the failure wording.
#include "providers/request.h"

#include <gtest/gtest.h>

#include "provider_fixture.h"
#include "providers/normalise.h"

namespace {

using provider_test::Json;
using provider_test::ProviderFixture;

class RequestTest : public ProviderFixture {
 protected:
  config::AppConfig settings(const std::string& provider) {
    config::AppConfig record = config::builtin();
    record.provider = provider;
    record.groq_api_key = "gk";
    record.openai_api_key = "ok";
    record.anthropic_api_key = "ak";
    record.default_model = "text-model";
    record.vision_model = "";
    record.ollama_base_url = stub_.url("/ollama//");
    return record;
  }
  static std::vector<Json> with_image() {
    return {Json{{"role", "system"}, {"content", "S"}},
            Json{{"role", "user"}, {"content", "look"}, {"images", {"IMG"}}}};
  }
  static std::vector<Json> tools() {
    return {Json{{"type", "function"}, {"function", {{"name", "t"}}}}};
  }
  Json body(const config::AppConfig& record, const std::vector<Json>& messages,
            std::optional<std::vector<Json>> offered, bool force = false) {
    auto request = providers::build_model_request(record, messages, offered, force, "tok");
    EXPECT_TRUE(request);
    return Json::parse(request->body);
  }
};

TEST_F(RequestTest, BodiesFollowEachProvidersRules) {
  // Groq with a model that cannot see: the images go, tools are offered.
  Json groq = body(settings("groq"), with_image(), tools(), true);
  EXPECT_EQ(groq, Json::parse(R"({"model":"text-model","stream":true,"tool_choice":"required",
      "tools":[{"type":"function","function":{"name":"t"}}],
      "messages":[{"role":"system","content":"S"},{"role":"user","content":"look"}]})"));
  // OpenAI with a vision model: the image becomes an image part.
  auto openai = settings("openai");
  openai.vision_model = "gpt-4o";
  Json seen = body(openai, with_image(), std::vector<Json>{}, false);
  EXPECT_EQ(seen["model"], "gpt-4o");
  EXPECT_FALSE(seen.contains("tools"));
  EXPECT_FALSE(seen.contains("tool_choice"));
  EXPECT_EQ(seen["messages"][1]["content"][0]["image_url"]["url"], "data:image/jpeg;base64,IMG");

  // The hosted service: images bring max_tokens and no tools; the model needs a "/".
  auto hosted = settings("managed");
  hosted.default_model = "vendor/text";
  Json managed = body(hosted, with_image(), tools());
  EXPECT_EQ(managed["max_tokens"], 1024);
  EXPECT_FALSE(managed.contains("tools"));
  EXPECT_EQ(managed["model"], "vendor/text");
  Json plain = body(hosted, {Json{{"role", "user"}, {"content", "hi"}}}, tools());
  EXPECT_EQ(plain["tool_choice"], "auto");
  EXPECT_FALSE(plain.contains("max_tokens"));
  hosted.default_model = "vendor/Model-Vision-Preview";
  EXPECT_FALSE(
      body(hosted, {Json{{"role", "user"}, {"content", "hi"}}}, std::nullopt).contains("model"));
  hosted.default_model = "no-slash";
  EXPECT_FALSE(body(hosted, with_image(), std::nullopt).contains("model"));
  auto hosted_request =
      providers::build_model_request(hosted, with_image(), std::nullopt, false, "tok");
  EXPECT_EQ(hosted_request->url, stub_.url("/api/chat/completions"));

  // Anthropic: never tools, its own headers, the system text apart.
  auto anthropic =
      providers::build_model_request(settings("anthropic"), with_image(), tools(), true);
  Json message = Json::parse(anthropic->body);
  EXPECT_FALSE(message.contains("tools"));
  EXPECT_EQ(message["system"], "S");
  EXPECT_EQ(message["max_tokens"], 8192);
  EXPECT_EQ(anthropic->url, stub_.url("/anthropic/v1/messages"));

  // Ollama: the messages unchanged, the base address without its slashes.
  auto local = settings("Ollama");
  local.vision_model = "llava";
  auto ollama = providers::build_model_request(local, with_image(), tools(), false);
  EXPECT_EQ(ollama->url, stub_.url("/ollama/api/chat"));
  EXPECT_EQ(
      Json::parse(ollama->body),
      Json::parse(R"({"model":"llava","stream":true,"messages":[{"role":"system","content":"S"},
                {"role":"user","content":"look","images":["IMG"]}]})"));
}

TEST_F(RequestTest, HandsOnEveryLineOfTheReplyAndWordsFailures) {
  stub_.on(
      "POST", "/groq/openai/v1/chat/completions",
      chunked({"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",",
               "\"function\":{\"name\":\"t\",\"arguments\":\"\"}}]}}]}\n\ndata: "
               "{\"choices\":[{\"delta\":"
               "{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{}\"}}]}}]}\n\n",
               "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\ndata: "
               "[DONE]\n\n"}));
  std::vector<std::string> chunks;
  auto outcome =
      providers::request_response(settings("groq"), {Json{{"role", "user"}, {"content", "x"}}},
                                  tools(), false, [&](std::string_view line) {
                                    if (auto chunk = providers::normalise_line(line, "groq"))
                                      chunks.push_back(chunk->dump());
                                    return true;
                                  });
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(
      chunks,
      (std::vector<std::string>{
          R"({"done":false,"message":{"tool_call_delta":{"function":{"arguments":"","name":"t"},"id":"c","index":0}}})",
          R"({"done":false,"message":{"tool_call_delta":{"function":{"arguments":"{}"},"index":0}}})",
          R"({"done":true,"finish_reason":"tool_calls"})", R"({"done":true})"}));

  stub_.on("POST", "/openai/v1/chat/completions",
           [](const support::StubRequest&, support::StubWriter& reply) {
             reply.json(401, R"({"error":{"message":"bad key"}})");
           });
  auto refused = providers::request_response(settings("openai"), {}, std::nullopt, false,
                                             [](std::string_view) { return true; });
  EXPECT_EQ(refused.error(), R"(HTTP 401 Unauthorized: {"error":{"message":"bad key"}})");

  // A key that cannot be a header is named, and nothing is sent.
  const std::size_t sent = stub_.requests().size();
  auto pasted = settings("anthropic");
  pasted.anthropic_api_key = "sk-ant\r\nX-Other: 1";
  auto unsendable = providers::request_response(pasted, {}, std::nullopt, false,
                                                [](std::string_view) { return true; });
  EXPECT_EQ(unsendable.error(),
            "The Anthropic API key in Settings holds a line break or another control character, so "
            "it cannot be sent. Paste the key again.");
  EXPECT_EQ(stub_.requests().size(), sent);
}

}  // namespace
