// The records of one Act-mode task: the request the overlay sends
// (`Task`), the running task shared by the run task, its watchdog, the
// window watchers and the control-bar commands (`Session`), and what the
// preparation hands to the run task (`Pending`, with the `Driver` that will
// work the desktop: the hosted model or an outside agent).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/launch.h"
#include "agents/turn.h"
#include "base/json.h"
#include "config/config.h"
#include "control/brain.h"
#include "control/state.h"

namespace agents::manager {
class AgentManager;
}

namespace control {

namespace engine {
class Engine;
}
namespace net {
class Listener;
}
namespace desktop::imp {
class Desktop;
}

// The Act-mode windows and the furniture the engine moves out of the way.
class AppStage;

// One earlier turn of the overlay conversation.
struct Earlier {
  std::string role;
  std::string content;
};

// The argument "task" of `control_start`.
struct Task {
  std::string prompt;
  std::vector<Earlier> history;
  std::optional<std::string> selected_text;     // "selectedText"
  std::optional<std::string> window_title;      // "windowTitle"
  std::optional<base::json::Json> app_context;  // "appContext", as the page holds it
  std::optional<std::string> content_type;      // "contentType"
};

// What the control windows show besides the status.
struct Info {
  std::string instruction;
  std::string agent;  // the outside agent's name, or "Tarvik"
  Keys keys;
};

// One running task.
class Session {
 public:
  std::shared_ptr<state::Control> control;
  std::shared_ptr<engine::Engine> engine;
  // The task's own agent manager, separate from the overlay's.
  std::shared_ptr<agents::manager::AgentManager> agent_manager;
  Info info;
  std::shared_ptr<AppStage> stage;
  Area origin;  // the overlay's rectangle at the start, points, monitor-relative
  // The desk the engine works through (the effects window is set on it).
  std::shared_ptr<desktop::imp::Desktop> desk;

  // A copy of the status with the session's info and origin.
  View view() const;
};

// Everything an outside-agent task needs; dropping it closes the listener.
struct AgentLaunch {
  std::unique_ptr<net::Listener> listener;
  agents::LaunchSpec spec;
  std::filesystem::path folder;
  std::string token;  // 64 lowercase hexadecimal characters, memory only
  agents::manager::ScreenTools tools;
  int kind = 0;  // 0 claude, 1 codex, 2 antigravity, 3 hermes
  // Hermes on the user's server: the HTTP transport serves the tools.
  bool remote = false;

  AgentLaunch();
  AgentLaunch(AgentLaunch&&) noexcept;
  AgentLaunch& operator=(AgentLaunch&&) noexcept;
  ~AgentLaunch();
};

// Who works the desktop.
using Driver = std::variant<brain::Managed, AgentLaunch>;

// What the preparation hands to the run task besides the session.
struct Pending {
  Task task;
  config::AppConfig config;
  Driver driver;
};

}  // namespace control
