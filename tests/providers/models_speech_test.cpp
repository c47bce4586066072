// Model lists, the model test and speech-to-text against a loopback stub:
// the addresses and credentials sent, the order of the lists, the failure
// sentences, and the speech upload read back by a multipart parser of the
// test's own.
#include <gtest/gtest.h>

#include "app/args.h"
#include "provider_fixture.h"
#include "providers/commands.h"
#include "providers/model_stream.h"
#include "providers/models.h"
#include "providers/ollama_client.h"
#include "providers/speech.h"
#include "providers/text.h"

namespace {

using provider_test::Json;
using provider_test::ProviderFixture;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

class ModelsTest : public ProviderFixture {
 protected:
  void serve_ids(const std::string& path, const Names& ids) {
    Json data = Json::array();
    for (const auto& id : ids) data.push_back(Json{{"id", id}, {"object", "model"}});
    std::string body = Json{{"object", "list"}, {"data", data}}.dump();
    stub_.on("GET", path, [body](const support::StubRequest&, support::StubWriter& reply) {
      reply.json(200, body);
    });
  }
};

TEST_F(ModelsTest, EachProvidersListComesInItsOrder) {
  serve_ids("/groq/openai/v1/models", {"mixtral", "Llama-3", "gemma2"});
  serve_ids("/openai/v1/models", {"gpt-4", "o1", "o3-mini", "o4-mini", "whisper-1",
                                  "chatgpt-4o-latest", "gpt-4o", "o1-mini", "gpt-image-1"});
  serve_ids("/api/models", {"b/two", "a/one"});
  stub_.on("GET", "/ollama/api/tags", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(200, R"({"models":[{"name":"b","size":1},{"name":"llava:7b"},{"name":"a"}]})");
  });
  EXPECT_EQ(providers::list_models("groq", "gk", ""), (Names{"Llama-3", "gemma2", "mixtral"}));
  EXPECT_EQ(stub_.requests().back().header("Authorization"), "Bearer gk");
  EXPECT_EQ(
      providers::list_models("openai", "ok", ""),
      (Names{"o3-mini", "o1-mini", "o1", "gpt-image-1", "gpt-4o", "gpt-4", "chatgpt-4o-latest"}));
  EXPECT_EQ(providers::list_models("managed", "tok", ""), (Names{"a/one", "b/two"}));
  EXPECT_EQ(stub_.requests().back().header("Authorization"), "Bearer tok");
  EXPECT_EQ(providers::list_models("anthropic", "", ""), providers::anthropic_model_list());
  for (const char* provider : {"ollama", "", "Groq"})
    EXPECT_EQ(providers::list_models(provider, "", stub_.url("/ollama///")),
              (Names{"b", "llava:7b", "a"}))
        << provider;
  EXPECT_EQ(stub_.requests().back().target, "/ollama/api/tags");
  EXPECT_FALSE(stub_.requests().back().header("Authorization"));

  EXPECT_EQ(providers::list_vision_models("ollama", "", stub_.url("/ollama")), Names{"llava:7b"});
  EXPECT_EQ(providers::list_vision_models("anthropic", "", "")->size(), 8u);
  EXPECT_EQ(providers::list_vision_models("openai", "ok", ""),
            (Names{"o3-mini", "o1", "gpt-4o", "chatgpt-4o-latest"}));
}

TEST_F(ModelsTest, ListFailuresAreWordedPerSource) {
  stub_.on("GET", "/groq/openai/v1/models",
           [](const support::StubRequest&, support::StubWriter& reply) {
             reply.json(401, R"({"error":{"message":"Invalid API Key","code":"invalid_api_key"}})");
           });
  stub_.on("GET", "/openai/v1/models",
           [](const support::StubRequest&, support::StubWriter& reply) { reply.reply(500, ""); });
  stub_.on("GET", "/api/models", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(200, R"({"models":[]})");
  });
  EXPECT_EQ(providers::list_models("groq", "", "").error(), "Invalid API Key");
  EXPECT_EQ(providers::list_models("openai", "", "").error(), "");
  EXPECT_EQ(providers::list_models("managed", "", "").error(), "The reply was cut off. Try again.");
  stub_.on("GET", "/api/models", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(429, R"({"error":"busy"})");
  });
  EXPECT_EQ(providers::list_models("managed", "", "").error(),
            "Too many requests (rate limit). Try again in a moment.");
  stub_.on("GET", "/ollama/api/tags", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(200, R"({"models":[]})");
  });
  EXPECT_EQ(providers::list_models("ollama", "", stub_.url("/ollama")), Names{});
  EXPECT_FALSE(providers::list_models("ollama", "", stub_.url("/nothing-here")));
}

TEST_F(ModelsTest, AListThatStallsEndsAtTheSilenceLimitForEverySource) {
  providers::set_silence_limit(300ms);
  struct Restore {
    ~Restore() { providers::set_silence_limit(providers::kSilenceLimit); }
  } restore;
  // Each source's list starts, then its server falls silent; or says
  // nothing at all.
  for (bool started : {true, false}) {
    stub_.otherwise([started](const support::StubRequest&, support::StubWriter& reply) {
      if (started) {
        if (!reply.start_chunked(200, {{"Content-Type", "application/json"}})) return;
        reply.chunk(R"({"models":[{"name":"a"},)");
      }
      reply.hold(20s);
    });
    const std::string silence =
        "Nothing arrived for 300 ms, so the reply was stopped. Check your connection and try "
        "again.";
    for (const char* provider : {"groq", "openai", "managed", "ollama"}) {
      SCOPED_TRACE(std::string(provider) + (started ? ", after a first piece" : ", before"));
      auto listed = providers::list_models(provider, "k", stub_.url("/ollama"));
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), silence);
    }
  }
}

TEST_F(ModelsTest, KeysAndAddressesFromThePageAreCleanedAndAnUnsendableKeyIsNamed) {
  serve_ids("/groq/openai/v1/models", {"m"});
  stub_.on("GET", "/ollama/api/tags", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(200, R"({"models":[{"name":"a"}]})");
  });
  const Json groq_args{{"provider", "groq"}, {"apiKey", " gk\r\n"}, {"baseUrl", ""}};
  app::ArgReader groq("list_provider_models", groq_args);
  auto listed =
      providers::commands::list_provider_models(*providers::commands::read_provider(groq));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(stub_.requests().back().header("Authorization"), "Bearer gk");
  const Json ollama_args{
      {"provider", "ollama"}, {"apiKey", ""}, {"baseUrl", stub_.url("/ollama") + " \n"}};
  app::ArgReader ollama("list_provider_models", ollama_args);
  listed = providers::commands::list_provider_models(*providers::commands::read_provider(ollama));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, Json::array({"a"}));

  const std::size_t sent = stub_.requests().size();
  auto refused = providers::list_models("openai", "sk-a\nsk-b", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The OpenAI API key in Settings holds a line break or another control character, so "
            "it cannot be sent. Paste the key again.");
  EXPECT_EQ(stub_.requests().size(), sent);
}

TEST_F(ModelsTest, TheModelTestAsksForThreeTokensAndReportsWhyItFailed) {
  stub_.on("POST", "/api/chat", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.reply(200, "not json at all");
  });
  ASSERT_TRUE(ollama_client::test_model("llama3", stub_.url("/api/chat")));
  EXPECT_EQ(
      stub_.requests().back().body,
      R"({"messages":[{"content":"Hi","role":"user"}],"model":"llama3","options":{"num_predict":3},"stream":false})");
  stub_.on("POST", "/api/chat", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(404, R"({"error":"model \"nope\" not found, try pulling it first"})");
  });
  EXPECT_EQ(ollama_client::test_model("nope", stub_.url("/api/chat")).error(),
            "model \"nope\" not found, try pulling it first");
  stub_.on("POST", "/api/chat", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.reply(500, "plain failure");
  });
  EXPECT_EQ(ollama_client::test_model("x", stub_.url("/api/chat")).error(), "plain failure");
  std::string closed;
  {
    support::HttpStub gone;
    closed = gone.url("/api/chat");
  }
  auto stopped = ollama_client::test_model("x", closed);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("Cannot connect to Ollama: ")) << stopped.error();
}

// One part of a multipart/form-data body, as a receiving server reads it.
struct FormPart {
  std::string disposition;
  std::string content_type;
  std::string data;
};

// Splits a multipart body by the boundary of its Content-Type, independently
// of how the client built it.
std::vector<FormPart> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<FormPart> parts;
  auto at = content_type.find("boundary=");
  if (at == std::string::npos) return parts;
  std::string boundary = content_type.substr(at + 9);
  if (boundary.size() >= 2 && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::size_t position = body.find(delimiter);
  while (position != std::string::npos) {
    position += delimiter.size();
    if (body.compare(position, 2, "--") == 0) break;
    position += 2;  // CRLF after the delimiter
    std::size_t head_end = body.find("\r\n\r\n", position);
    std::size_t next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    FormPart part;
    std::string head = body.substr(position, head_end - position);
    std::size_t line_start = 0;
    while (line_start < head.size()) {
      std::size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string::npos) line_end = head.size();
      std::string line = head.substr(line_start, line_end - line_start);
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-disposition:")) part.disposition = line.substr(21);
      if (lower.starts_with("content-type:")) part.content_type = line.substr(14);
      line_start = line_end + 2;
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    position = next + 2;
  }
  return parts;
}

TEST_F(ModelsTest, SpeechUploadsAFormToGroqAndOpenAi) {
  std::string audio("\x1A\x45\xDF\xA3\x00\xFF binary", 14);
  stub_.on("POST", "/groq/openai/v1/audio/transcriptions",
           [](const support::StubRequest&, support::StubWriter& reply) {
             reply.reply(200, "  Hello there.\n");
           });
  config::AppConfig settings = config::builtin();
  settings.provider = "groq";
  settings.groq_api_key = "gk";
  settings.stt_model = "";
  EXPECT_EQ(providers::transcribe(audio, "audio/webm;codecs=opus", settings), "Hello there.");
  auto request = stub_.requests().back();
  EXPECT_EQ(request.header("Authorization"), "Bearer gk");
  auto parts = parse_multipart(request.header("Content-Type").value_or(""), request.body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].disposition, "form-data; name=\"model\"");
  EXPECT_EQ(parts[0].data, "whisper-large-v3-turbo");
  EXPECT_EQ(parts[1].disposition, "form-data; name=\"response_format\"");
  EXPECT_EQ(parts[1].data, "text");
  EXPECT_EQ(parts[2].disposition, "form-data; name=\"file\"; filename=\"audio.webm\"");
  EXPECT_EQ(parts[2].content_type, "audio/webm;codecs=opus");
  EXPECT_EQ(parts[2].data, audio);

  settings.provider = "openai";
  settings.stt_model = "my-stt";
  stub_.on("POST", "/openai/v1/audio/transcriptions",
           [](const support::StubRequest&, support::StubWriter& reply) {
             reply.json(401, R"({"error":{"message":"bad key"}})");
           });
  EXPECT_EQ(providers::transcribe(audio, "audio/ogg", settings).error(),
            R"(STT HTTP 401 Unauthorized: {"error":{"message":"bad key"}})");
  parts = parse_multipart(stub_.requests().back().header("Content-Type").value_or(""),
                          stub_.requests().back().body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].data, "my-stt");
  EXPECT_EQ(parts[2].disposition, "form-data; name=\"file\"; filename=\"audio.wav\"");

  std::size_t sent = stub_.requests().size();
  EXPECT_FALSE(providers::transcribe(audio, "audio/webm\r\nX-Injected: 1", settings));
  for (const char* provider : {"anthropic", "ollama"}) {
    settings.provider = provider;
    EXPECT_EQ(providers::transcribe(audio, "audio/webm", settings).error(), "no-stt-provider");
  }
  EXPECT_EQ(stub_.requests().size(), sent);
}

TEST_F(ModelsTest, HostedSpeechSendsBase64JsonAndReadsTheText) {
  const std::string address = stub_.url("/api/stt");
  struct Case {
    int status;
    std::string reply;
    std::string outcome;  // "ERR ..." for a failure
  };
  const Case cases[] = {
      {200, R"({"text":"  spoken words "})", "spoken words"},
      {200, "plain transcript\n", "plain transcript"},
      {200, R"({"text":"   "})", "ERR no-stt-provider"},
      {200, R"({"other":1})", "ERR no-stt-provider"},
      {413, R"({"error":"Recording too large"})", "ERR Recording too large"},
      {502, "<html>gateway</html>",
       "ERR The assistant is unavailable right now. Try again shortly."},
  };
  for (const auto& test : cases) {
    stub_.on("POST", "/api/stt", [&test](const support::StubRequest&, support::StubWriter& reply) {
      reply.reply(test.status, test.reply);
    });
    auto text = providers::transcribe_via_openrouter_audio("abc", "audio/mpeg", address, "tok");
    EXPECT_EQ(text ? *text : "ERR " + text.error(), test.outcome) << test.reply;
  }
  auto request = stub_.requests().back();
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(Json::parse(request.body), Json::parse(R"({"audio":"YWJj","format":"mp3"})"));
}

// Replies a hostile or broken server may send, 16 MiB each: every reader
// answers with a short sentence, whatever the body holds.
TEST_F(ModelsTest, HostileBodiesAnswerWithAShortSentence) {
  constexpr std::size_t kSize = (16u << 20) - 16;  // just within what a reply may be
  std::string wide = R"({"data":[)";
  while (wide.size() + 7 < kSize) wide += "{},";
  wide += "{}]}";
  std::string accented;  // two bytes a character, so a cut can fall inside one
  while (accented.size() + 2 < kSize) accented += "\xC3\xA9";
  const std::string error_head = R"({"error":{"message":)";
  const std::pair<const char*, std::string> bodies[] = {
      {"deep", std::string(kSize, '[')},
      {"deep error", error_head + std::string(kSize - error_head.size(), '[')},
      {"wide", wide},
      {"text", accented},
  };
  config::AppConfig settings = config::builtin();
  settings.provider = "groq";
  settings.groq_api_key = "gk";
  const std::string cut_short = "The reply was cut off. Try again.";
  const std::string unavailable = "The assistant is unavailable right now. Try again shortly.";
  const std::string no_models = "error decoding response body: missing field `models`";

  for (const auto& [name, body] : bodies) {
    for (int status : {200, 500}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(status));
      for (const char* path : {"/groq/openai/v1/models", "/api/models", "/ollama/api/tags"})
        stub_.on("GET", path, [&](const support::StubRequest&, support::StubWriter& reply) {
          reply.reply(status, body);
        });
      for (const char* path : {"/api/chat", "/api/stt", "/groq/openai/v1/audio/transcriptions"})
        stub_.on("POST", path, [&](const support::StubRequest&, support::StubWriter& reply) {
          reply.reply(status, body);
        });

      // A quoted body stays a few KB, cut between characters.
      auto expect_short = [](const std::string& sentence, std::string_view starts) {
        EXPECT_TRUE(sentence.starts_with(starts)) << sentence.substr(0, 80);
        EXPECT_LE(sentence.size(), 4200u);
        EXPECT_TRUE(providers::text::is_valid_utf8(sentence));
      };
      auto groq = providers::list_models("groq", "gk", "");
      ASSERT_FALSE(groq);
      if (status == 200)
        EXPECT_EQ(groq.error(),
                  "error decoding response body: expected a list of models under `data`");
      else
        expect_short(groq.error(), body.substr(0, 8));
      auto managed = providers::list_models("managed", "tok", "");
      ASSERT_FALSE(managed);
      EXPECT_EQ(managed.error(), status == 200 ? cut_short : unavailable);
      EXPECT_EQ(providers::list_models("ollama", "", stub_.url("/ollama")).error(), no_models);

      auto hosted = providers::transcribe_via_openrouter_audio("abc", "audio/mpeg",
                                                               stub_.url("/api/stt"), "tok");
      if (status == 500) {
        EXPECT_EQ(hosted.error(), unavailable);
        expect_short(ollama_client::test_model("x", stub_.url("/api/chat")).error(),
                     body.substr(0, 8));
        expect_short(providers::transcribe("abc", "audio/webm", settings).error(),
                     "STT HTTP 500 Internal Server Error: " + body.substr(0, 8));
      } else if (body.front() == '{' || body.front() == '[') {
        EXPECT_EQ(hosted.error(), "no-stt-provider");
      }
    }
  }
}

}  // namespace
