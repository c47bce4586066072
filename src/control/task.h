// The preparation of an Act-mode task: reading the overlay's request into a
// `Task`, choosing who drives it (the hosted model or the outside agent of
// Settings), making what an outside agent needs to reach the screen tools
// (a loopback listener, the task token, the server name and the MCP server
// entry), and setting up the task's control, desk, stage, engine, shortcuts
// and windows with the overlay hidden. `begin` runs on the worker thread of
// the `control_start` command, never on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "control/session.h"
#include "shell/app.h"

namespace control {

// The task record from its JSON object (or the array of its six values in
// order); the sentence names what was wrong. "history" may be absent but not
// null.
Result<Task> task_from_json(const base::json::Json& value);

// A task token: 64 lowercase hexadecimal characters from two random UUIDs.
std::string new_task_token();
// "tarvik_" and the first 8 hexadecimal digits of a random UUID.
std::string new_server_name();
// The server's port for a remote agent's reverse tunnel: 20000 to 59999.
std::uint16_t new_remote_port();

// The overlay's rectangle relative to its monitor, in points.
Area origin_of(std::int32_t overlay_x, std::int32_t overlay_y, std::uint32_t overlay_width,
               std::uint32_t overlay_height, std::int32_t monitor_x, std::int32_t monitor_y,
               double scale);

// The MCP server entries handed to the agent: the local one runs `program`
// as the relay on `port`; the remote one is reached through the reverse
// tunnel on the server's `remote_port`.
base::json::Json local_entry(const std::string& server, const std::string& program,
                             std::uint16_t port, const std::string& token);
base::json::Json remote_entry(const std::string& server, std::uint16_t remote_port,
                              const std::string& token);

// Prepares a task (the caller holds `ACTIVE` and cleans up after a
// failure): the new session and what the run task needs, or the sentence.
Result<std::pair<std::shared_ptr<Session>, Pending>> begin(shell::App& app, Task task);

}  // namespace control
