// xdg-open as a child of the process module: the PATH for children, its own
// session, the default signal mask and dispositions, and only the standard
// streams (on the null device), so nothing of Tarvik leaks into the browser it
// starts.
#include "shell/opener.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/text.h"

namespace shell {
namespace {

bool is_attachment_parameter(std::string_view parameter) {
  std::string name =
      base::text::lower_ascii(base::text::percent_decode(parameter.substr(0, parameter.find('='))));
  return name == "attach" || name == "attachment";
}

// A mailto address without its attachment parameters; any other address
// unchanged. Everything after the first "?" counts as parameters separated by
// "&" (a "#" included, which mailto does not define).
std::string without_attachments(std::string_view address) {
  constexpr std::string_view kMailto = "mailto:";
  if (address.size() < kMailto.size() ||
      base::text::lower_ascii(address.substr(0, kMailto.size())) != kMailto)
    return std::string(address);
  auto question = address.find('?');
  if (question == std::string_view::npos) return std::string(address);
  std::string kept(address.substr(0, question));
  std::string_view query = address.substr(question + 1);
  char separator = '?';
  for (;;) {
    auto ampersand = query.find('&');
    std::string_view parameter = query.substr(0, ampersand);
    if (!parameter.empty() && !is_attachment_parameter(parameter)) {
      kept.push_back(separator);
      kept.append(parameter);
      separator = '&';
    }
    if (ampersand == std::string_view::npos) break;
    query.remove_prefix(ampersand + 1);
  }
  return kept;
}

// What xdg-open's documented exit statuses mean, for the user.
std::string opener_failure(const base::process::Exit& exit) {
  if (exit.code) switch (*exit.code) {
      case 1:
        return "the opener did not accept it (exit status 1)";
      case 2:
        return "it does not exist (exit status 2)";
      case 3:
        return "no application is set up to open it (exit status 3)";
      case 4:
        return "the application for it failed to open it (exit status 4)";
      default:
        break;
    }
  return "the opener ended with " + exit.describe();
}

}  // namespace

Result<std::string> openable_address(std::string_view address) {
  if (address.empty()) return fail("There is no address to open.");
  if (!base::text::is_valid_utf8(address))
    return fail("The address cannot be opened: it is not valid UTF-8.");
  for (std::string_view rest = address; !rest.empty();) {
    char32_t c = *base::text::next_code_point(rest);
    if (base::text::is_white_space(c) || base::text::is_control(c))
      return fail("The address cannot be opened: it holds white space or a control character.");
  }
  // An argument starting with "-" would be read as an option of xdg-open.
  if (address.front() == '-')
    return fail("The address " + std::string(address) + " cannot be opened.");
  return without_attachments(address);
}

Status open_with_desktop(std::string_view address) {
  std::string openable = TRY(openable_address(address));
  auto started = base::process::start_detached(
      {.program = "xdg-open", .args = {std::move(openable)}}, [](const base::process::Exit& exit) {
        if (!exit.success()) base::log::line("[shell]", "xdg-open ended with {}", exit.describe());
      });
  if (!started)
    return fail("The address could not be opened: xdg-open could not start (" + started.error() +
                ").");
  return {};
}

}  // namespace shell

namespace shell {

Status open_with_desktop_and_wait(std::string_view address, std::chrono::milliseconds bound) {
  std::string openable = TRY(openable_address(address));
  auto ended = std::make_shared<base::OneShot<base::process::Exit>>();
  auto started = base::process::start_detached(
      {.program = "xdg-open", .args = {std::move(openable)}},
      [ended](const base::process::Exit& exit) { ended->send(exit); });
  if (!started) return fail("xdg-open could not start (" + started.error() + ")");
  std::optional<base::process::Exit> exit = ended->wait_for(bound);
  // Still running: it has handed the address to a program that keeps it.
  if (!exit || exit->success()) return {};
  return fail(opener_failure(*exit));
}

}  // namespace shell
