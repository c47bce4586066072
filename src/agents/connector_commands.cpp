#include "agents/connector_commands.h"

#include "agents/discovery.h"
#include "agents/hosts.h"
#include "agents/install.h"
#include "agents/launch.h"
#include "agents/readiness.h"
#include "agents/resolve.h"

namespace agents::connector_commands {

Result<AgentArgs> read_agent(const app::ArgReader& in) {
  AgentArgs args;
  args.agent = TRY(in.string("agent"));
  return args;
}

Result<AgentConfigArgs> read_agent_config(const app::ArgReader& in) {
  AgentConfigArgs args;
  args.agent = TRY(in.string("agent"));
  args.config = TRY(in.app_config("config"));
  return args;
}

Result<SignInArgs> read_sign_in(const app::ArgReader& in) {
  SignInArgs args;
  args.agent = TRY(in.string("agent"));
  args.config = TRY(in.app_config("config"));
  args.terminal = TRY(in.optional_boolean("terminal"));
  return args;
}

Result<RemoteArgs> read_remote(const app::ArgReader& in) {
  RemoteArgs args;
  args.remote = TRY(in.remote_hermes("remote"));
  return args;
}

Result<FindArgs> read_find(const app::ArgReader& in) {
  FindArgs args;
  args.address = TRY(in.string("address"));
  args.current = TRY(in.remote_hermes("current"));
  return args;
}

Result<TrustArgs> read_trust(const app::ArgReader& in) {
  TrustArgs args;
  args.remote = TRY(in.remote_hermes("remote"));
  args.fingerprints = TRY(in.strings("fingerprints"));
  return args;
}

Result<shell::Answer> check_agent(const AgentConfigArgs& args) {
  Kind kind = TRY(agent_kind(args.agent));
  return connect::to_json(connect::check(kind, args.config));
}

Result<shell::Answer> agent_install(const AgentArgs& args) {
  Kind kind = TRY(agent_kind(args.agent));
  TRY_STATUS(connect::install(kind));
  return nullptr;
}

Result<shell::Answer> agent_sign_in(const SignInArgs& args) {
  Kind kind = TRY(agent_kind(args.agent));
  TRY_STATUS(connect::sign_in(kind, args.config, args.terminal.value_or(false)));
  return nullptr;
}

Result<shell::Answer> hermes_find(const FindArgs& args) {
  remote::FoundServer found = TRY(remote::resolve(args.address, args.current));
  return remote::to_json(found);
}

Result<shell::Answer> hermes_identity(const RemoteArgs& args) {
  remote::ServerIdentity identity = TRY(remote::identity(args.remote));
  return remote::to_json(identity);
}

Result<shell::Answer> hermes_trust(const TrustArgs& args) {
  TRY_STATUS(remote::trust(args.remote, args.fingerprints));
  return nullptr;
}

Result<shell::Answer> hermes_forget(agents::manager::AgentManager& manager,
                                    const RemoteArgs& args) {
  manager.shutdown();
  TRY_STATUS(remote::forget(args.remote));
  return nullptr;
}

Result<shell::Answer> hermes_connect(const RemoteArgs& args) {
  remote::Discovery found = TRY(remote::discover(args.remote, remote::local_account_name()));
  return remote::to_json(found);
}

Result<shell::Answer> hermes_workspace(const RemoteArgs& args) {
  std::string folder = TRY(remote::make_workspace(args.remote));
  return shell::Answer(folder);
}

}  // namespace agents::connector_commands
