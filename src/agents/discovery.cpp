#include "agents/discovery.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "agents/output_text.h"
#include "agents/remote.h"
#include "agents/resolve.h"
#include "base/log.h"
#include "base/text.h"

namespace agents::remote {

namespace fs = std::filesystem;

namespace {

// One `ssh` run of `command` on the server with the settings as they are.
Result<Ran> on_server(const config::RemoteHermes& record, std::string_view command) {
  std::vector<std::string> args = ssh_args(record, known_hosts(), Terminal::kNone);
  args.emplace_back(command);
  return quietly("ssh", args);
}

std::string_view state_name(Found state) {
  switch (state) {
    case Found::kReady:
      return "ready";
    case Found::kNoKey:
      return "no_key";
    case Found::kNoHermes:
      return "no_hermes";
  }
  return "no_key";
}

}  // namespace

base::json::OrderedJson to_json(const Discovery& discovery) {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  out["state"] = state_name(discovery.state);
  out["remote"] = config::to_json(discovery.remote);
  return out;
}

std::string local_account_name() {
  for (const char* name : {"USERNAME", "USER"})
    if (const char* value = std::getenv(name)) return value;
  return {};
}

Result<Discovery> discover(const config::RemoteHermes& record, std::string_view local_user) {
  config::RemoteHermes copy = record;
  copy.command = "hermes";

  std::vector<std::string> keys;
  // Tried as the user typed it (so the settings keep that form); the file
  // itself is looked for where ssh will read it.
  std::string configured_key(base::text::trim_unicode(record.key_path));
  std::error_code error;
  if (!configured_key.empty() && fs::is_regular_file(key_file(configured_key), error))
    keys.push_back(configured_key);
  keys.emplace_back();

  bool got_in = false;
  for (const std::string& user : candidate_users(record.user, local_user)) {
    for (const std::string& key : keys) {
      copy.user = user;
      copy.key_path = key;
      if (auto refused = validate(copy)) return fail(*refused);
      Ran test = TRY(on_server(copy, kConnectionTest));
      if (test.exit.success() &&
          base::text::valid_utf8(test.output).find("tarvik-ok") != std::string::npos) {
        got_in = true;
        break;
      }
      std::string error_text = base::text::valid_utf8(test.error);
      if (base::text::lower_ascii(error_text).find("permission denied") != std::string::npos)
        continue;
      return fail(explain(error_text));
    }
    if (got_in) break;
  }
  if (!got_in) {
    copy.user = record.user;
    copy.key_path = record.key_path;
    return Discovery{Found::kNoKey, copy};
  }
  base::log::line("[agent]", "the server let {} in", copy.user);

  Ran search = TRY(on_server(copy, kHermesSearch));
  std::string found_line;
  std::string search_output = base::text::valid_utf8(search.output);
  for (std::string_view line : output_text::lines(search_output)) {
    line = base::text::trim_ascii(line);
    if (line.empty()) continue;
    found_line = std::string(line);
    break;
  }
  if (found_line == "PATH")
    copy.command = "hermes";
  else if (found_line.starts_with("/"))
    copy.command = found_line;
  else
    return Discovery{Found::kNoHermes, copy};

  if (auto refused = validate(copy)) return fail(*refused);
  copy.folder = TRY(make_workspace(copy));
  return Discovery{Found::kReady, copy};
}

Result<std::string> make_workspace(const config::RemoteHermes& record) {
  if (auto refused = validate(record)) return fail(*refused);
  Ran made = TRY(on_server(record, kWorkspaceCommand));
  if (!made.exit.success()) return fail(explain(base::text::valid_utf8(made.error)));
  std::string output = base::text::valid_utf8(made.output);
  std::vector<std::string_view> lines = output_text::lines(output);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view trimmed = base::text::trim_ascii(*line);
    if (trimmed.starts_with("/")) return std::string(trimmed);
  }
  return fail("The server did not say where the workspace is.");
}

}  // namespace agents::remote
