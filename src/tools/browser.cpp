// The browser tools: a web address or a local file or folder handed to the
// desktop's opener. Only http and https addresses and only absolute paths
// go there, so what the model writes can never reach the opener as an
// option or as another kind of address.
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <chrono>

#include "base/text.h"
#include "shell/app.h"
#include "tools/args.h"
#include "tools/groups.h"
#include "tools/result_keys.h"

namespace tools::browser {
namespace {

using base::json::Json;

// How long the opener's verdict is awaited; one still running by then has
// handed over to a long-running program, which counts as opened.
constexpr std::chrono::seconds kOpenerWait{5};

bool is_web_address(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  const std::string scheme = base::text::lower_ascii(parsed->scheme());
  return (scheme == "http" || scheme == "https") && parsed->has_authority() &&
         !parsed->encoded_host().empty();
}

// A file address for a local path, every byte but the unreserved ones and
// "/" percent-encoded (blanks and all).
std::string file_address(std::string_view path) {
  std::string address = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
      address.push_back(static_cast<char>(c));
    else
      address += fmt::format("%{:02X}", c);
  }
  return address;
}

}  // namespace

ToolResult open_url(::shell::App& app, const Json& arguments) {
  auto url = args::text(arguments, "url");
  if (!url) return fail("missing url");
  if (!is_web_address(*url))
    return fail("Cannot open URL: only http and https addresses can be opened.");
  if (auto opened = app.open_url_and_wait(*url, kOpenerWait); !opened)
    return fail(fmt::format("Cannot open URL: {}", opened.error()));
  return Json{{result_keys::kOpened, *url}};
}

ToolResult open_path(::shell::App& app, const Json& arguments) {
  auto path = args::text(arguments, "path");
  if (!path) return fail("missing path");
  if (!path->starts_with('/')) return fail("Cannot open path: only absolute paths can be opened.");
  if (auto opened = app.open_url_and_wait(file_address(*path), kOpenerWait); !opened)
    return fail(fmt::format("Cannot open path: {}", opened.error()));
  return Json{{result_keys::kOpened, *path}};
}

}  // namespace tools::browser
