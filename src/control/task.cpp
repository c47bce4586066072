#include "control/task.h"

#include <fmt/format.h>

#include <array>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "account/account.h"
#include "account/service.h"
#include "agents/launch.h"
#include "agents/manager.h"
#include "config/config.h"
#include "control/desktop.h"
#include "control/engine.h"
#include "control/net.h"
#include "control/windows.h"

namespace control {
namespace {

using base::json::Json;

// ---- The task record. ----

std::string mismatch(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", base::json::describe(value), expected);
}

Result<std::string> text_of(const Json& value, std::string_view field) {
  if (!value.is_string())
    return fail(fmt::format("{} in `{}`", mismatch(value, "a string"), field));
  return value.get<std::string>();
}

// Absent and null are none.
Result<std::optional<std::string>> optional_text(const Json* value, std::string_view field) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(text_of(*value, field)));
}

Result<Earlier> earlier_from_json(const Json& value) {
  if (!value.is_object()) return fail(mismatch(value, "struct Earlier"));
  Earlier earlier;
  for (std::string_view field : {"role", "content"}) {
    auto found = value.find(field);
    if (found == value.end()) return fail(fmt::format("missing field `{}`", field));
    (field == "role" ? earlier.role : earlier.content) = TRY(text_of(*found, field));
  }
  return earlier;
}

Result<std::vector<Earlier>> history_from_json(const Json& value) {
  if (!value.is_array()) return fail(fmt::format("{} in `history`", mismatch(value, "a sequence")));
  std::vector<Earlier> history;
  for (const Json& entry : value) history.push_back(TRY(earlier_from_json(entry)));
  return history;
}

// The six fields in record order, each found or not.
Result<Task> task_from_fields(const std::array<const Json*, 6>& fields) {
  Task task;
  if (fields[0] == nullptr) return fail("missing field `prompt`");
  task.prompt = TRY(text_of(*fields[0], "prompt"));
  if (fields[1] != nullptr) task.history = TRY(history_from_json(*fields[1]));
  task.selected_text = TRY(optional_text(fields[2], "selectedText"));
  task.window_title = TRY(optional_text(fields[3], "windowTitle"));
  if (fields[4] != nullptr && !fields[4]->is_null()) task.app_context = *fields[4];
  task.content_type = TRY(optional_text(fields[5], "contentType"));
  return task;
}

// ---- Identities of one task. ----

boost::uuids::uuid random_uuid() {
  // The generator reads the system's random source; one per call keeps it
  // free of shared state between threads.
  boost::uuids::random_generator generate;
  return generate();
}

std::string hex_of(const boost::uuids::uuid& id) {
  std::string text;
  text.reserve(32);
  for (std::uint8_t byte : id) text += fmt::format("{:02x}", byte);
  return text;
}

Result<std::string> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return std::unexpected("The program's own file could not be found: " + error.message() + ".");
  return path.string();
}

}  // namespace

Result<Task> task_from_json(const Json& value) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "prompt", "history", "selectedText", "windowTitle", "appContext", "contentType"};
  std::array<const Json*, 6> fields{};
  if (value.is_array()) {
    if (value.size() != kKeys.size())
      return fail(
          fmt::format("invalid length {}, expected struct Task with 6 elements", value.size()));
    for (std::size_t i = 0; i < kKeys.size(); ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto found = value.find(kKeys[i]);
      if (found != value.end()) fields[i] = &*found;
    }
  } else {
    return fail(mismatch(value, "struct Task"));
  }
  return task_from_fields(fields);
}

std::string new_task_token() { return hex_of(random_uuid()) + hex_of(random_uuid()); }

std::string new_server_name() { return "tarvik_" + hex_of(random_uuid()).substr(0, 8); }

std::uint16_t new_remote_port() {
  // The UUID's 128 bits as one big-endian number, reduced byte by byte.
  std::uint32_t rest = 0;
  for (std::uint8_t byte : random_uuid()) rest = (rest * 256 + byte) % 40000;
  return static_cast<std::uint16_t>(20000 + rest);
}

Area origin_of(std::int32_t overlay_x, std::int32_t overlay_y, std::uint32_t overlay_width,
               std::uint32_t overlay_height, std::int32_t monitor_x, std::int32_t monitor_y,
               double scale) {
  return Area{
      .x = (static_cast<double>(overlay_x) - monitor_x) / scale,
      .y = (static_cast<double>(overlay_y) - monitor_y) / scale,
      .width = overlay_width / scale,
      .height = overlay_height / scale,
  };
}

Json local_entry(const std::string& server, const std::string& program, std::uint16_t port,
                 const std::string& token) {
  return Json{
      {"name", server},
      {"command", program},
      {"args", Json::array({"--screen-tools", std::to_string(port)})},
      {"env", Json::array({Json{{"name", "TARVIK_SCREEN_TOKEN"}, {"value", token}}})},
  };
}

Json remote_entry(const std::string& server, std::uint16_t remote_port, const std::string& token) {
  return Json{
      {"type", "http"},
      {"name", server},
      {"url", fmt::format("http://127.0.0.1:{}/mcp", remote_port)},
      {"headers", Json::array({Json{{"name", "Authorization"}, {"value", "Bearer " + token}}})},
  };
}

AgentLaunch::AgentLaunch() = default;
AgentLaunch::AgentLaunch(AgentLaunch&&) noexcept = default;
AgentLaunch& AgentLaunch::operator=(AgentLaunch&&) noexcept = default;
AgentLaunch::~AgentLaunch() = default;

namespace {

// Who drives the task, and its display name.
struct Choice {
  Driver driver;
  std::string agent;
};

Result<Choice> choose_driver(const config::AppConfig& config) {
  Result<agents::Kind> kind = agents::agent_kind(config.agent);
  if (!kind) {
    // Every other value, "builtin" included, is the hosted model.
    brain::Managed managed{
        .url = account::service::managed_endpoint() + "/chat/completions",
        .token = [] { return account::service::managed_token(); },
    };
    // Asked once now, so a user without a token hears it at the start; the
    // loop asks again before every request, since a task can outlive one.
    TRY(account::service::managed_token());
    return Choice{.driver = std::move(managed), .agent = "Tarvik"};
  }

  AgentLaunch launch;
  launch.kind = static_cast<int>(*kind);
  launch.folder = TRY(agents::working_folder(config.agent_folder));
  launch.spec = TRY(agents::launch_spec(*kind, config));
  launch.listener = TRY(net::Listener::bind_loopback(0));
  const std::uint16_t port = launch.listener->port();
  launch.token = new_task_token();
  launch.tools.server = new_server_name();
  for (std::string_view tool : agents::manager::kScreenToolNames)
    launch.tools.tools.emplace_back(tool);
  launch.remote = *kind == agents::Kind::kHermes && config.hermes_remote;
  if (!launch.remote) {
    Result<std::string> program = executable_path();
    if (!program) return std::unexpected(program.error());
    launch.tools.entry = local_entry(launch.tools.server, *program, port, launch.token);
  } else {
    const std::uint16_t remote_port = new_remote_port();
    launch.spec.forward(remote_port, port);
    launch.tools.entry = remote_entry(launch.tools.server, remote_port, launch.token);
  }
  std::string name = launch.spec.name;
  return Choice{.driver = std::move(launch), .agent = std::move(name)};
}

}  // namespace

Result<std::pair<std::shared_ptr<Session>, Pending>> begin(shell::App& app, Task task) {
  TRY_STATUS(account::require_signed_in());
  config::AppConfig config = TRY(config::read_config());
  Choice choice = TRY(choose_driver(config));

  auto overlay = app.window("overlay");
  if (!overlay) return fail("The box is missing.");
  std::optional<shell::Monitor> monitor = TRY(overlay->current_monitor());
  if (!monitor) return fail("No monitor was found.");
  const double scale = monitor->scale_factor;
  shell::PhysicalPosition place = TRY(overlay->outer_position());
  shell::PhysicalSize size = TRY(overlay->outer_size());

  auto control = std::make_shared<state::Control>(0);
  auto stage = std::make_shared<AppStage>(app, monitor->x, monitor->y,
                                          static_cast<std::uint32_t>(monitor->width),
                                          static_cast<std::uint32_t>(monitor->height), scale);
  auto desk = std::make_shared<desktop::imp::Desktop>();
  engine::Monitor area{
      .x = monitor->x,
      .y = monitor->y,
      .width = static_cast<std::uint32_t>(monitor->width),
      .height = static_cast<std::uint32_t>(monitor->height),
  };
  auto engine = std::make_shared<engine::Engine>(control, area, desk, stage);

  auto session = std::make_shared<Session>();
  session->control = control;
  session->engine = engine;
  session->desk = desk;
  session->stage = stage;
  session->info.instruction = task.prompt;
  session->info.agent = std::move(choice.agent);
  session->info.keys = register_keys(app, control);
  session->origin =
      origin_of(place.x, place.y, size.width, size.height, monitor->x, monitor->y, scale);
  session->agent_manager = std::make_shared<agents::manager::AgentManager>();

  std::int64_t hud = TRY(open_windows(app, stage));
  desk->set_hud(hud);
  // The task's own windows stay out of the screenshots the driver sees.
  std::vector<std::int64_t> own;
  if (hud != 0) own.push_back(hud);
  if (auto bar = app.window(kBarLabel))
    if (auto number = bar->native_id(); number && *number != 0) own.push_back(*number);
  if (!own.empty()) desk->leave_out(std::move(own));
  TRY_STATUS(overlay->hide());
  return std::pair{session, Pending{.task = std::move(task),
                                    .config = std::move(config),
                                    .driver = std::move(choice.driver)}};
}

}  // namespace control
