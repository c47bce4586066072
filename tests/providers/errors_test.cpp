// The hosted service's plain wording and the refusal sentences of the key
// providers, as tables of status and body.
#include "providers/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using providers::plain_error;

TEST(PlainError, KeepsPlainServerWordsAndHidesEverythingElse) {
  const std::string long_message(300, 'x');
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string sentence;
  };
  const Case cases[] = {
      // 429 never looks at the body.
      {429, R"({"error":{"message":"Slow down please"}})",
       "Too many requests (rate limit). Try again in a moment."},
      {400, R"({"error":{"message":"  Your message is too long.  "}})",
       "Your message is too long."},
      {400, R"({"error":{"message":"Too long [model: x/y-70b]"}})", "Too long"},
      {400, R"({"error":{"message":"[model: x/y] Too long"}})",
       "The assistant could not handle that request. Try a new chat."},
      // Blocked words in any letter case, also inside longer words.
      {413, R"({"error":{"message":"No Models left"}})",
       "The assistant could not handle that request. Try a new chat."},
      {401, R"({"error":{"message":"see HTTPS docs"}})",
       "Tarvik did not accept your sign-in. Open Settings and check your account."},
      {403, R"({"error":{"message":"Upstream GROQ said no"}})",
       "Tarvik did not accept your sign-in. Open Settings and check your account."},
      {500, R"({"error":{"message":"<b>oops</b>"}})",
       "The assistant is unavailable right now. Try again shortly."},
      {400, R"({"error":{"message":")" + long_message + R"("}})", std::string(240, 'x')},
      // Character count, not bytes.
      {400, R"({"error":")" + std::string(250, 'e') + "\u00e9" + R"("})", std::string(240, 'e')},
      {400, R"({"error":"Plain string error"})", "Plain string error"},
      {400, R"({"error":{"code":5}})",
       "The assistant could not handle that request. Try a new chat."},
      {400, "", "The assistant could not handle that request. Try a new chat."},
      {400, "not json", "The assistant could not handle that request. Try a new chat."},
      {400, R"(["error"])", "The assistant could not handle that request. Try a new chat."},
      {404, "", "The assistant is unavailable right now. Try again shortly."},
      {503, "<html>Bad gateway</html>",
       "The assistant is unavailable right now. Try again shortly."},
  };
  for (const auto& test : cases)
    EXPECT_EQ(plain_error(test.status, test.body), test.sentence)
        << test.status << " " << test.body;
}

TEST(RefusalSentence, UsesTheServiceMessageElseTheStatusAndBody) {
  EXPECT_EQ(providers::refusal_sentence(401, R"({"error":{"message":"Invalid API Key"}})"),
            "Invalid API Key");
  EXPECT_EQ(providers::refusal_sentence(401, R"({"error":{"message":""}})"), "");
  EXPECT_EQ(providers::refusal_sentence(502, "<html>bad</html>"),
            "HTTP 502 Bad Gateway: <html>bad</html>");
  EXPECT_EQ(providers::refusal_sentence(400, R"({"error":"plain"})"),
            R"(HTTP 400 Bad Request: {"error":"plain"})");
  EXPECT_EQ(providers::refusal_sentence(599, ""), "HTTP 599 <unknown status code>: ");
  EXPECT_EQ(providers::status_text(429), "429 Too Many Requests");
}

TEST(RefusalSentence, QuotesAtMostAFewKilobytesOfABodyCutBetweenCharacters) {
  // Short bodies are quoted whole.
  std::string short_body(4096, 'x');
  EXPECT_EQ(providers::refusal_sentence(500, short_body),
            "HTTP 500 Internal Server Error: " + short_body);
  // "é" is two bytes: the 4096th byte would be half of one.
  std::string accented = "a";
  while (accented.size() < (1u << 20)) accented += "\xC3\xA9";
  EXPECT_EQ(providers::shown_body(accented), accented.substr(0, 4095) + "\xE2\x80\xA6");
  EXPECT_EQ(providers::refusal_sentence(413, accented),
            "HTTP 413 Payload Too Large: " + accented.substr(0, 4095) + "\xE2\x80\xA6");
  // A message is quoted the same way.
  EXPECT_EQ(providers::refusal_sentence(400, R"({"error":{"message":")" + short_body + "yz\"}}"),
            short_body + "\xE2\x80\xA6");
  // Deep, wide or huge bodies: no message is looked for beyond 64 KiB, and
  // nothing deeper than the limit is built.
  std::string deep(16u << 20, '[');
  EXPECT_EQ(providers::refusal_sentence(500, deep),
            "HTTP 500 Internal Server Error: " + deep.substr(0, 4096) + "\xE2\x80\xA6");
  EXPECT_EQ(providers::error_message(R"({"error":{"message":"m"},"pad":)" + deep), std::nullopt);
  std::string padded = R"({"error":{"message":"far"},"pad":")" + std::string(70'000, 'p') + "\"}";
  EXPECT_EQ(providers::error_message(padded), std::nullopt);
  EXPECT_EQ(providers::server_message(R"({"error":"a","error":"b"})"), "b");
  EXPECT_EQ(providers::plain_error(500, R"({"error":{"message":"Busy)" + deep),
            "The assistant is unavailable right now. Try again shortly.");
}

}  // namespace

namespace {

// Every failure sentence quotes outside text by one rule: printable, one
// line, bounded; the hosted service's words pass only when plain after it.
TEST(ShownBody, QuotesOutsideTextCleanAndBounded) {
  struct Case {
    const char* what;
    std::string body;
    std::string shown;
  };
  const Case cases[] = {
      {"terminal colours", "\x1B[1;31mdenied\x1B[0m", "denied"},
      {"bell, NUL and a right-to-left override", std::string("a\x07\0b \xE2\x80\xAEtxt.exe", 15),
       "ab txt.exe"},
      {"an HTML page on several lines", "<html>\r\n<h1>502</h1>\r\n</html>\n",
       "<html> <h1>502</h1> </html>"},
  };
  for (const auto& test : cases)
    EXPECT_EQ(providers::shown_body(test.body), test.shown) << test.what;
  // Escapes do not count against the bound: what is shown is.
  std::string padded;
  for (int i = 0; i < 5000; ++i) padded += "\x1B[0m";
  EXPECT_EQ(providers::shown_body(padded + "short"), "short");
  EXPECT_EQ(providers::refusal_sentence(401, R"({"error":{"message":"bad \u001b[31mkey\u0007"}})"),
            "bad key");
  EXPECT_EQ(providers::reported_error("\x1B[0m\x07"), "The model reported an error.");
  // The hosted service's plain words are cleaned before the blocked words
  // are looked for, and before they are cut.
  EXPECT_EQ(
      providers::plain_error(400, R"({"error":{"message":"Quota \u001b[31mreached\u0007\n"}})"),
      "Quota reached");
  EXPECT_EQ(providers::plain_stream_error("see <b>this</b>"),
            "The assistant is unavailable right now. Try again shortly.");
}

}  // namespace
