// Server discovery and workspace: after the user has confirmed a server's
// host keys, the connection test finds a user name and key with which `ssh`
// gets in, looks for the `hermes` program there and makes the agent's
// workspace folder, answering the completed server settings with a verdict.
// Nothing is stored here; the page keeps what it wants through the settings
// command. Both operations run `ssh` several times (30 seconds at most each):
// call them from a worker.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace agents::remote {

// The verdict of a discovery.
enum class Found { kReady, kNoKey, kNoHermes };

struct Discovery {
  Found state = Found::kNoKey;
  config::RemoteHermes remote;
};
// {"state": "ready" | "no_key" | "no_hermes", "remote": {...}}.
base::json::OrderedJson to_json(const Discovery& discovery);

// What runs on the server.
inline constexpr std::string_view kConnectionTest = "echo tarvik-ok";
inline constexpr std::string_view kWorkspaceCommand =
    "mkdir -p ~/tarvik-workspace && cd ~/tarvik-workspace && pwd";
inline constexpr std::string_view kHermesSearch =
    "if command -v hermes >/dev/null 2>&1; then echo PATH; else for p in "
    "\"$HOME/.local/bin/hermes\" \"$HOME/.hermes/bin/hermes\" /usr/local/bin/hermes "
    "/opt/hermes/bin/hermes; do if [ -x \"$p\" ]; then echo \"$p\"; break; fi; done; fi";

// Tries each candidate user (the configured one, `local_user`, then the
// usual cloud names), each with the configured key file (when it exists)
// and then without one, one after another, until one gets in; then finds
// Hermes and the workspace. A server that refuses them all is `kNoKey`; any
// other failure of a test (an untrusted or changed host key, an unreachable
// server) ends the discovery with its sentence at once.
Result<Discovery> discover(const config::RemoteHermes& record, std::string_view local_user);

// Makes (or finds) "~/tarvik-workspace" on the server and answers its
// absolute path.
Result<std::string> make_workspace(const config::RemoteHermes& record);

// The local account name the connection test tries second: $USERNAME, else
// $USER, else empty.
std::string local_account_name();

}  // namespace agents::remote
