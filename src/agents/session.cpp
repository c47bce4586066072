// Session set-up: reuse or start the agent process, the handshake, a new
// session, its asking mode and its model.
#include "agents/session.h"

#include <fmt/format.h>

#include <algorithm>

#include "agents/models.h"
#include "base/text.h"

namespace agents::manager {
namespace {

// Paths compared part by part, so a trailing separator or a doubled one
// makes no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : path)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  return parts(a) == parts(b);
}

// A JSON member of an object, or null.
const Json& member(const Json& value, std::string_view key) {
  static const Json kNull;
  if (!value.is_object()) return kNull;
  auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

bool is_integer_one(const Json& value) {
  return (value.is_number_unsigned() && value.get<std::uint64_t>() == 1) ||
         (value.is_number_integer() && !value.is_number_unsigned() &&
          value.get<std::int64_t>() == 1);
}

Json mcp_servers(const TurnRequest& request) {
  Json servers = Json::array();
  if (request.screen_tools) servers.push_back(request.screen_tools->entry);
  return servers;
}

}  // namespace

Json session_folder(const LaunchSpec& spec, const std::filesystem::path& folder) {
  if (spec.remote_workspace) return Json(*spec.remote_workspace);
  return Json(folder.native());
}

acp::Expected<void> still_asks_first(const LaunchSpec& spec, const std::string& mode) {
  const auto& asking = spec.asking_modes;
  if (std::find(asking.begin(), asking.end(), mode) != asking.end()) return {};
  return acp::failed(acp::Failure::text(fmt::format(
      "it switched to the `{}` mode, which does not ask first, so it was closed", mode)));
}

acp::Expected<Json> initialize(acp::Connection& connection, std::stop_token stop) {
  Json params = {
      {"clientCapabilities", Json::object()},
      {"clientInfo", {{"name", "tarvik"}, {"title", "Tarvik"}, {"version", "0.5.0"}}},
      {"protocolVersion", 1},
  };
  auto result = connection.call("initialize", std::move(params), acp::kCallTime, stop);
  if (!result) return result;
  if (!is_integer_one(member(*result, "protocolVersion")))
    return acp::failed(acp::Failure::text("it speaks a protocol version this app does not"));
  return result;
}

acp::Expected<void> require_asking_mode(acp::Connection& connection, const LaunchSpec& spec,
                                        const std::string& session_id, const Json& new_result,
                                        std::stop_token stop) {
  const Json& modes = member(new_result, "modes");
  const Json& current = member(modes, "currentModeId");
  if (!current.is_string()) return {};  // the agent has no session modes
  const std::string& current_id = current.get_ref<const std::string&>();
  const auto& asking = spec.asking_modes;
  if (std::find(asking.begin(), asking.end(), current_id) != asking.end()) return {};

  std::vector<std::string> offered;
  const Json& available = member(modes, "availableModes");
  if (available.is_array())
    for (const Json& mode : available)
      if (const Json& id = member(mode, "id"); id.is_string())
        offered.push_back(id.get<std::string>());
  for (const std::string& mode : asking) {
    if (std::find(offered.begin(), offered.end(), mode) == offered.end()) continue;
    auto set = connection.call("session/set_mode", {{"modeId", mode}, {"sessionId", session_id}},
                               acp::kCallTime, stop);
    if (!set) return acp::failed(std::move(set.error()));
    // Any mode change it reported before this answer is older than it.
    connection.watch_mode(session_id, mode);
    return {};
  }
  return acp::failed(acp::Failure::text(fmt::format(
      "it started in the `{}` mode and offers no mode that asks first, so it was not used",
      current_id)));
}

acp::Expected<void> use_chosen_model(acp::Connection& connection, const LaunchSpec& spec,
                                     const std::string& session_id, const Json& new_result,
                                     std::stop_token stop) {
  if (!spec.model) return {};
  const std::string& model = *spec.model;
  auto offer = model_offer(new_result);
  bool offered =
      offer && std::any_of(offer->list.options.begin(), offer->list.options.end(),
                           [&](const ModelOption& option) { return option.id == model; });
  if (!offered)
    return acp::failed(acp::Failure::text(
        fmt::format("it no longer offers the model `{}`. Pick a model again in Settings", model)));
  if (offer->list.current == model) return {};
  acp::Expected<Json> set =
      offer->config_option
          ? connection.call(
                "session/set_config_option",
                {{"configId", *offer->config_option}, {"sessionId", session_id}, {"value", model}},
                acp::kCallTime, stop)
          : connection.call("session/set_model", {{"modelId", model}, {"sessionId", session_id}},
                            acp::kCallTime, stop);
  if (!set) return acp::failed(std::move(set.error()));
  return {};
}

acp::Expected<bool> prepare(std::optional<Live>& slot, const LaunchSpec& spec,
                            const TurnRequest& request, std::stop_token stop) {
  bool reuse = slot && same_path(slot->program, spec.program) && slot->args == spec.args &&
               same_path(slot->folder, request.folder) && slot->model == spec.model;
  if (!reuse) {
    if (slot) {
      Live old = std::move(*slot);
      slot.reset();
      acp::Connection::shutdown(std::move(old.connection));
    }
    auto connection = acp::Connection::spawn(spec);
    if (!connection) return acp::failed(std::move(connection.error()));
    connection->bound_writes(stop, kWriteGrace);
    // On a failed handshake the new connection is dropped, which ends it.
    auto hello = initialize(*connection, stop);
    if (!hello) return acp::failed(std::move(hello.error()));
    const Json& image =
        member(member(member(*hello, "agentCapabilities"), "promptCapabilities"), "image");
    slot.emplace(Live{
        .connection = std::move(*connection),
        .program = spec.program,
        .args = spec.args,
        .folder = request.folder,
        .model = spec.model,
        .session_id = std::nullopt,
        .accepts_images = image.is_boolean() && image.get<bool>(),
    });
  }

  Live& live = *slot;
  live.connection.between_turns(false);
  // This turn's stop bounds its writes as it bounds its waits: an agent that
  // no longer reads cannot hold the turn.
  live.connection.bound_writes(stop, kWriteGrace);
  if (live.session_id) {
    if (!request.new_session) {
      // A mode switch it reported after its last turn ended counts as much
      // as one during a turn: the prompt must not go to a session that no
      // longer asks first.
      if (auto mode = live.connection.mode())
        if (auto asks = still_asks_first(spec, *mode); !asks)
          return acp::failed(std::move(asks.error()));
      return false;
    }
    live.session_id.reset();  // the agent is told nothing about the old one
  }

  Json cwd = session_folder(spec, request.folder);
  if (!base::text::is_valid_utf8(cwd.get_ref<const std::string&>()))
    return acp::failed(acp::Failure::text(
        "could not be given its working folder, whose name is not valid UTF-8 text"));
  auto opened = live.connection.call(
      "session/new", {{"cwd", std::move(cwd)}, {"mcpServers", mcp_servers(request)}},
      acp::kCallTime, stop);
  if (!opened) return acp::failed(std::move(opened.error()));
  const Json& session = member(*opened, "sessionId");
  if (!session.is_string()) return acp::failed(acp::Failure::text("it did not return a session"));
  std::string session_id = session.get<std::string>();
  const Json& current = member(member(*opened, "modes"), "currentModeId");
  live.connection.watch_mode(
      session_id,
      current.is_string() ? std::optional<std::string>(current.get<std::string>()) : std::nullopt);

  if (auto mode = require_asking_mode(live.connection, spec, session_id, *opened, stop); !mode)
    return acp::failed(std::move(mode.error()));
  if (auto model = use_chosen_model(live.connection, spec, session_id, *opened, stop); !model)
    return acp::failed(std::move(model.error()));
  // A switch it reported while the model was being set.
  if (auto mode = live.connection.mode())
    if (auto asks = still_asks_first(spec, *mode); !asks)
      return acp::failed(std::move(asks.error()));
  live.session_id = std::move(session_id);
  return true;
}

}  // namespace agents::manager
