// Serving the application's addresses from the asset table: which entry
// answers a request, its content type, the page policy with the front end's
// own script hashes, and damaged entries. Uses a fixture front end that the
// build packs with the program's own asset generator.
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "../support/asset_pack.h"
#include "shell/context.h"

namespace {

using shell::AssetTable;

AssetTable fixture() {
  return AssetTable::from_embedded(asset_fixture::embedded_assets(),
                                   asset_fixture::embedded_script_hashes(),
                                   asset_fixture::embedded_page_hashes());
}

std::string page_policy() {
  return shell::build_shell_context(fixture()).config.security.page_policy;
}

// The sources of one directive of a policy, or nothing when it is absent.
std::optional<std::vector<std::string>> directive(const std::string& policy,
                                                  const std::string& name) {
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    std::string part =
        policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < part.size()) {
      std::size_t space = part.find(' ', at);
      words.push_back(part.substr(at, space == std::string::npos ? std::string::npos : space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
    if (!words.empty() && words.front() == name)
      return std::vector<std::string>(words.begin() + 1, words.end());
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return std::nullopt;
}

TEST(AssetServing, RequestsAreAnsweredByTheExpectedEntry) {
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/about/", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/index-Fx1a2b3c.js", "/assets/index-Fx1a2b3c.js", "text/javascript"},
      {"/assets/index-Fx9y8z7w.css", "/assets/index-Fx9y8z7w.css", "text/css"},
      {"/assets%2Findex-Fx1a2b3c.js", "/assets/index-Fx1a2b3c.js", "text/javascript"},
      {"/assets/caf%C3%A9.txt", "/assets/caf\u00e9.txt", "text/plain"},
      // Invalid UTF-8 after decoding becomes U+FFFD, which names no file.
      {"/assets/caf%E9.txt", "/index.html", "text/html"},
      {"/missing/page", "/index.html", "text/html"},
      {"/assets/index-Fx1a2b3c.js/", "/assets/index-Fx1a2b3c.js", "text/javascript"},
  };
  AssetTable table = fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = shell::serve(table, page_policy(), c.request);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->content_security_policy.has_value(), std::string(c.key).ends_with(".html"));
    EXPECT_EQ(served->bytes, *table.get(c.key));
  }
}

TEST(AssetServing, ThePagePolicyNamesExactlyTheServedScriptByItsHash) {
  AssetTable table = fixture();
  auto page = shell::serve(table, page_policy(), "/index.html");
  auto script = shell::serve(table, page_policy(), "/assets/index-Fx1a2b3c.js");
  ASSERT_TRUE(page && script);
  ASSERT_TRUE(page->content_security_policy);
  const std::string& policy = *page->content_security_policy;

  auto script_src = directive(policy, "script-src");
  ASSERT_TRUE(script_src);
  EXPECT_EQ(*script_src,
            (std::vector<std::string>{"'self'", test_support::sha256_source(script->bytes)}));
  EXPECT_EQ(*directive(policy, "style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  // Everything but script-src is the page policy unchanged.
  std::string without_hash = policy;
  without_hash.erase(without_hash.find(" 'sha256-"),
                     1 + test_support::sha256_source(script->bytes).size());
  EXPECT_EQ(without_hash, page_policy());
  EXPECT_EQ(table.script_hashes().front().size(), 53u);
}

TEST(AssetServing, APageWithAnInlineScriptAlsoCarriesThatScriptsHash) {
  AssetTable table = fixture();
  auto page = shell::serve(table, page_policy(), "/inline.html");
  ASSERT_TRUE(page && page->content_security_policy);
  std::size_t open = page->bytes.find("<script>");
  ASSERT_NE(open, std::string::npos);
  open += 8;
  std::string inline_script = page->bytes.substr(open, page->bytes.find("</script>", open) - open);
  auto sources = *directive(*page->content_security_policy, "script-src");
  EXPECT_EQ(sources.size(), 3u);  // 'self', the script file, the inline script
  EXPECT_NE(std::find(sources.begin(), sources.end(), test_support::sha256_source(inline_script)),
            sources.end());
  // The other page lists no inline hash of its own.
  EXPECT_EQ(
      directive(*shell::serve(table, page_policy(), "/")->content_security_policy, "script-src")
          ->size(),
      2u);
}

TEST(AssetServing, ADamagedEntryCountsAsMissing) {
  using test_support::brotli_pack;
  std::string truncated = brotli_pack("console.log('a fairly long script body to truncate');");
  truncated.resize(truncated.size() / 2);
  AssetTable table = AssetTable::from_compressed({
      {"/index.html", brotli_pack("<title>Tarvik</title>")},
      {"/app.js", truncated},
      {"/trailing.js", brotli_pack("ok") + "junk"},
  });
  EXPECT_FALSE(table.get("/app.js"));
  EXPECT_FALSE(table.get("/trailing.js"));
  auto served = shell::serve(table, "default-src 'self'", "/app.js");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");

  AssetTable broken = AssetTable::from_compressed({{"/index.html", "not brotli"}});
  auto none = shell::serve(broken, "default-src 'self'", "/index.html");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("/index.html"), std::string::npos);
}

TEST(AssetServing, TheBuiltInFrontEndServesItsPageAndHashesEveryScript) {
  AssetTable table = AssetTable::embedded();
  auto page = shell::serve(table, page_policy(), "/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->bytes.find("<title>Tarvik</title>"), std::string::npos);
  EXPECT_NE(page->bytes.find("id=\"root\""), std::string::npos);
  std::vector<std::string> expected;
  for (const auto& path : table.paths())
    if (path.ends_with(".js")) expected.push_back(test_support::sha256_source(*table.get(path)));
  std::vector<std::string> hashes = table.script_hashes();
  std::sort(expected.begin(), expected.end());
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, expected);
}

TEST(PagePolicy, HashesJoinTheirDirectiveOnceAndAMissingDirectiveIsAdded) {
  using Kind = shell::PageHash::Kind;
  EXPECT_EQ(
      shell::policy_with_hashes("default-src 'self'; script-src 'self'",
                                {{Kind::kScript, "'sha256-A'"}, {Kind::kScript, "'sha256-A'"}}),
      "default-src 'self'; script-src 'self' 'sha256-A'");
  EXPECT_EQ(shell::policy_with_hashes("default-src 'none'", {{Kind::kScript, "'sha256-A'"}}),
            "default-src 'none'; script-src 'self' 'sha256-A'");
  EXPECT_EQ(shell::policy_with_hashes("style-src 'self'; script-src 'self'",
                                      {{Kind::kStyle, "'sha256-S'"}}),
            "style-src 'self' 'sha256-S'; script-src 'self'");
}

}  // namespace
