// The request bodies and texts the providers send, built from a turn: the
// overlay bodies of each wire format, the agent's message conversions, the
// hosted service's system text and model, and the first-turn blocks.
#include <gtest/gtest.h>

#include "providers/anthropic.h"
#include "providers/chat.h"
#include "providers/ollama_client.h"
#include "providers/openai_compat.h"

namespace {

using base::json::Json;
using namespace providers;

Turn turn_with(std::vector<Json> history, std::optional<std::vector<std::string>> images) {
  return Turn{.question = "What is this?",
              .model = "m1",
              .history = std::move(history),
              .query = "q",
              .content_type = "text",
              .context_preview = "p",
              .system = "Be brief.",
              .images = std::move(images)};
}

TEST(OverlayBodies, FirstTurnCarriesTheImagesLaterTurnsPlainText) {
  Turn first = turn_with({}, std::vector<std::string>{"AAA", "BBB"});
  EXPECT_EQ(openai_chat_body(first), Json::parse(R"({"model":"m1","stream":true,"messages":[
      {"role":"system","content":"Be brief."},
      {"role":"user","content":[
        {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAA"}},
        {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BBB"}},
        {"type":"text","text":"What is this?"}]}]})"));
  EXPECT_EQ(anthropic_chat_body(first),
            Json::parse(R"({"model":"m1","max_tokens":8192,"stream":true,
      "system":"Be brief.","messages":[{"role":"user","content":[
        {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAA"}},
        {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"BBB"}},
        {"type":"text","text":"What is this?"}]}]})"));
  EXPECT_EQ(base::json::compact(ollama_client::to_json(ollama_client::chat_request(first))),
            R"({"model":"m1","messages":[{"role":"system","content":"Be brief."},)"
            R"({"role":"user","content":"What is this?","images":["AAA","BBB"]}],"stream":true})");

  Turn later = turn_with(
      {Json{{"role", "user"}, {"content", "hi"}, {"extra", 1}}, Json{{"role", 7}}, Json("odd")},
      std::vector<std::string>{"AAA"});
  later.model.clear();
  later.system = "";
  EXPECT_EQ(openai_chat_body(later), Json::parse(R"({"stream":true,"messages":[
      {"role":"user","content":"hi"},{"role":7,"content":null},{"role":null,"content":null},
      {"role":"user","content":"What is this?"}]})"));
  EXPECT_EQ(anthropic_chat_body(later), Json::parse(R"({"model":"","max_tokens":8192,"stream":true,
      "messages":[{"role":"user","content":"hi"},{"role":7,"content":null},{"role":null,"content":null},
      {"role":"user","content":[{"type":"text","text":"What is this?"}]}]})"));
  EXPECT_EQ(
      base::json::compact(ollama_client::to_json(ollama_client::chat_request(later))),
      R"({"model":"","messages":[{"role":"user","content":"hi"},{"role":"user","content":""},)"
      R"({"role":"user","content":""},{"role":"user","content":"What is this?"}],"stream":true})");
}

TEST(AgentMessages, ConvertToEachProvidersForm) {
  std::vector<Json> messages = Json::parse(R"([
      {"role":"system","content":"A"},
      {"role":"system","content":"B"},
      {"role":"system","content":{"not":"text"}},
      {"role":"user","content":"look","images":["IMG",5],"keep":"no"},
      {"role":"assistant","content":null,"tool_calls":[{"id":"t1"}],"images":["x"]},
      {"role":"tool","content":"result","tool_call_id":"t1"},
      {"content":"no role","images":[]}])")
                                   .get<std::vector<Json>>();
  EXPECT_EQ(Json(openai_messages(messages)), Json::parse(R"([
      {"role":"system","content":"A"},
      {"role":"system","content":"B"},
      {"role":"system","content":{"not":"text"}},
      {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,IMG"}},
                                {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,"}},
                                {"type":"text","text":"look"}]},
      {"role":"assistant","content":null,"tool_calls":[{"id":"t1"}]},
      {"role":"tool","content":"result","tool_call_id":"t1"},
      {"role":"user","content":[{"type":"text","text":"no role"}]}])"));
  auto [system, rest] = split_anthropic_messages(messages);
  EXPECT_EQ(system, "A\n\nB");
  EXPECT_EQ(Json(rest), Json::parse(R"([
      {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"IMG"}},
                                {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":5}},
                                {"type":"text","text":"look"}]},
      {"role":"assistant","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"x"}},
                                     {"type":"text","text":null}]},
      {"role":"tool","content":[{"type":"text","text":"result"}]},
      {"role":"user","content":[{"type":"text","text":"no role"}]}])"));
  auto [empty_system, none] = split_anthropic_messages({Json{{"role", "system"}, {"content", ""}}});
  EXPECT_EQ(empty_system, "");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(split_anthropic_messages({Json{{"role", "user"}}}).first, std::nullopt);
}

TEST(AskTexts, BlocksSystemTextAndHostedChoices) {
  EXPECT_EQ(INSTRUCTION.size(), 398u);
  EXPECT_EQ(kDescribePrompt.size(), 501u);
  EXPECT_EQ(kScreenNote.size(), 235u);
  EXPECT_EQ(system_text(""), "\n\n" + std::string(INSTRUCTION));
  EXPECT_EQ(with_desktop("Q", "Firefox: Docs\n"),
            "Q\n\n[DESKTOP when I summoned you]\nFirefox: Docs\n[END DESKTOP]");
  EXPECT_EQ(with_screen_description("Q", "a page"),
            "Q\n\n[SCREEN CONTEXT \u2014 what is currently visible on screen]:\na page\n[END "
            "SCREEN CONTEXT]");
  EXPECT_EQ(hosted_system_text("Be brief..."), "Be brief " + std::string(kBrevity));
  EXPECT_EQ(hosted_model("llama3"), "");
  EXPECT_EQ(hosted_model("meta/Llama-3.2-Vision-Preview"), "");
  EXPECT_EQ(hosted_model("x/VISION-INSTRUCT"), "");
  EXPECT_EQ(hosted_model("Vendor/Model-X"), "Vendor/Model-X");
  EXPECT_EQ(hosted_chat_url("http://h/api//"), "http://h/api/chat/completions");

  config::AppConfig settings;
  settings.vision_model = "v/eye";
  settings.default_model = "d/text";
  EXPECT_EQ(describe_model(settings), "v/eye");
  settings.vision_model = "eye";
  EXPECT_EQ(describe_model(settings), "d/text");
  settings.default_model = "text";
  EXPECT_EQ(describe_model(settings), "");
  EXPECT_FALSE(describe_body("IMG", "").contains("model"));
  EXPECT_EQ(
      base::json::compact(describe_body("IMG", "v/eye")),
      R"({"max_tokens":1024,"messages":[{"content":[{"image_url":{"url":"data:image/jpeg;base64,IMG"},)"
      R"("type":"image_url"},{"text":")" +
          std::string(kDescribePrompt) +
          R"(","type":"text"}],"role":"user"}],"model":"v/eye","stream":true})");
}

}  // namespace
