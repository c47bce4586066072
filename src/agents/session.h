// Getting an outside agent ready for a prompt: a running process that has
// passed the handshake, with an open session whose mode asks the user before
// acting and whose model is the one chosen in Settings. The process and its
// session are kept from one turn to the next while the launch spec and the
// working folder stay the same.
//
// `prepare` runs in the turn's thread with the manager's live-agent lock
// held; its waits block that thread and give up when the stop token fires.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agents/acp.h"
#include "agents/launch.h"
#include "agents/turn.h"

namespace agents::manager {

// The agent process a manager keeps between turns.
struct Live {
  // The running process and its JSON-RPC channel.
  acp::Connection connection;
  // The launch spec's program, arguments and model, and the turn's working
  // folder, as they were when the process started.
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path folder;
  std::optional<std::string> model;
  // The session the next prompt goes to; none until a set-up has finished
  // on this process.
  std::optional<std::string> session_id;
  // The agent said in its handshake that prompts may carry images.
  bool accepts_images = false;
};

// How long a write to the agent may still take once the turn was told to
// stop: the turn's stop deadline, which bounds a reply the same way.
inline constexpr std::chrono::seconds kWriteGrace{10};

// Makes the slot hold an agent with a session for `spec` and `request`:
// keeps the live agent when its program, arguments, working folder and
// model are unchanged (and its session unless a new one is asked for),
// else closes it and starts another. Answers whether it opened a new
// session. A session whose mode the agent said it switched to one that
// does not ask first (`still_asks_first`), between turns or during the
// set-up, fails before any prompt goes to it. On failure the slot is left as the failure table
// says: empty when the start or handshake failed, else the agent without a session. `stop` abandons
// a wait in flight; the caller then looks at the token. It also bounds the agent's writes from here
// on, for the rest of the turn
// (`acp::Connection::bound_writes` with `kWriteGrace`).
acp::Expected<bool> prepare(std::optional<Live>& slot, const LaunchSpec& spec,
                            const TurnRequest& request, std::stop_token stop = {});

// Sends "initialize" (protocol version 1, no client capabilities, client
// "tarvik") and answers the agent's whole result, or "it speaks a protocol
// version this app does not".
acp::Expected<Json> initialize(acp::Connection& connection, std::stop_token stop = {});

// The "cwd" of "session/new": the launch spec's remote workspace when it has one,
// else the folder as text.
Json session_folder(const LaunchSpec& spec, const std::filesystem::path& folder);

// Nothing when `mode` is one of the launch spec's asking modes, else "it
// switched to the `MODE` mode, which does not ask first, so it was closed".
// The one rule for a mode the agent reports having switched to, whenever
// that is learnt: during a turn, during the set-up, or between turns.
acp::Expected<void> still_asks_first(const LaunchSpec& spec, const std::string& mode);

// After "session/new": keeps a mode that asks first, or switches to the most
// preferred offered one with "session/set_mode", or fails with "it started
// in the `MODE` mode and offers no mode that asks first, so it was not
// used".
acp::Expected<void> require_asking_mode(acp::Connection& connection, const LaunchSpec& spec,
                                        const std::string& session_id, const Json& new_result,
                                        std::stop_token stop = {});

// After "session/new": sets the launch spec's model when it is not the current one,
// or fails with "it no longer offers the model `MODEL`. Pick a model again
// in Settings".
acp::Expected<void> use_chosen_model(acp::Connection& connection, const LaunchSpec& spec,
                                     const std::string& session_id, const Json& new_result,
                                     std::stop_token stop = {});

}  // namespace agents::manager
