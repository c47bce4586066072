// The Settings commands of the agent connectors and remote Hermes: the
// readiness report (`check_agent`), install and sign-in (`agent_install`,
// `agent_sign_in`), and the server set-up of Hermes (`hermes_find`,
// `hermes_identity`, `hermes_trust`, `hermes_forget`, `hermes_connect`,
// `hermes_workspace`). The router binds these readers and bodies to their
// names and applies the Settings window rule ("Only Settings can do this.")
// before a body runs, so no program is searched or started for another
// window. `agent_install` runs on the main thread (it only searches, writes a
// script and starts a terminal); the others run on the worker pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/manager.h"
#include "app/args.h"
#include "base/result.h"
#include "config/config.h"
#include "shell/reply.h"

namespace agents::connector_commands {

struct AgentArgs {
  std::string agent;
};
Result<AgentArgs> read_agent(const app::ArgReader& in);

struct AgentConfigArgs {
  std::string agent;
  config::AppConfig config;
};
Result<AgentConfigArgs> read_agent_config(const app::ArgReader& in);

struct SignInArgs {
  std::string agent;
  config::AppConfig config;
  std::optional<bool> terminal;
};
Result<SignInArgs> read_sign_in(const app::ArgReader& in);

struct RemoteArgs {
  config::RemoteHermes remote;
};
Result<RemoteArgs> read_remote(const app::ArgReader& in);

struct FindArgs {
  std::string address;
  config::RemoteHermes current;
};
Result<FindArgs> read_find(const app::ArgReader& in);

struct TrustArgs {
  config::RemoteHermes remote;
  std::vector<std::string> fingerprints;
};
Result<TrustArgs> read_trust(const app::ArgReader& in);

// The readiness report of the agent as JSON.
Result<shell::Answer> check_agent(const AgentConfigArgs& args);
// Null once the install window was asked for.
Result<shell::Answer> agent_install(const AgentArgs& args);
// Null once the sign-in has finished, moved to a terminal window, or was
// taken over by a newer one.
Result<shell::Answer> agent_sign_in(const SignInArgs& args);
// The server settings for a typed address and the server's identity.
Result<shell::Answer> hermes_find(const FindArgs& args);
Result<shell::Answer> hermes_identity(const RemoteArgs& args);
Result<shell::Answer> hermes_trust(const TrustArgs& args);
// Shuts `manager`'s agent down (so nothing keeps using the server), then
// drops the server's keys.
Result<shell::Answer> hermes_forget(agents::manager::AgentManager& manager, const RemoteArgs& args);
Result<shell::Answer> hermes_connect(const RemoteArgs& args);
Result<shell::Answer> hermes_workspace(const RemoteArgs& args);

}  // namespace agents::connector_commands
