// Short-lived agent processes for Settings: the probe and the model list,
// and the reading of the models a new session offers.
#include "agents/models.h"

#include "agents/failures.h"
#include "agents/session.h"
#include "base/text.h"

namespace agents::manager {
namespace {

const Json& member(const Json& value, std::string_view key) {
  static const Json kNull;
  if (!value.is_object()) return kNull;
  auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

// Starts the agent, shakes hands and, when `folder` is given, opens a
// session; always closes the process before answering. Answers both
// results (the session's null when none was opened).
acp::Expected<std::pair<Json, Json>> short_exchange(
    const LaunchSpec& spec, const std::optional<std::filesystem::path>& folder) {
  auto connection = acp::Connection::spawn(spec);
  if (!connection) return acp::failed(std::move(connection.error()));
  auto answer = [&]() -> acp::Expected<std::pair<Json, Json>> {
    auto hello = initialize(*connection);
    if (!hello) return acp::failed(std::move(hello.error()));
    Json opened;
    if (folder) {
      Json cwd = session_folder(spec, *folder);
      if (!base::text::is_valid_utf8(cwd.get_ref<const std::string&>()))
        return acp::failed(acp::Failure::text(
            "could not be given its working folder, whose name is not valid UTF-8 text"));
      auto result =
          connection->call("session/new", {{"cwd", std::move(cwd)}, {"mcpServers", Json::array()}});
      if (!result) return acp::failed(std::move(result.error()));
      opened = std::move(*result);
    }
    return std::pair<Json, Json>{std::move(*hello), std::move(opened)};
  }();
  acp::Connection::shutdown(std::move(*connection));
  return answer;
}

}  // namespace

base::json::OrderedJson ModelList::to_json() const {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  out["current"] = current;
  out["options"] = base::json::OrderedJson::array();
  for (const ModelOption& option : options) {
    base::json::OrderedJson entry = base::json::OrderedJson::object();
    entry["id"] = option.id;
    entry["name"] = option.name;
    out["options"].push_back(std::move(entry));
  }
  return out;
}

void collect(const Json& source, std::string_view id_key, std::vector<ModelOption>& list) {
  if (!source.is_array()) return;
  for (const Json& element : source) {
    const Json& id = member(element, id_key);
    if (id.is_string()) {
      const Json& name = member(element, "name");
      list.push_back({id.get<std::string>(),
                      name.is_string() ? name.get<std::string>() : id.get<std::string>()});
    } else {
      collect(member(element, "options"), id_key, list);
    }
  }
}

std::optional<ModelOffer> model_offer(const Json& result) {
  const Json* option = nullptr;
  const Json& config_options = member(result, "configOptions");
  if (config_options.is_array()) {
    for (const Json& element : config_options) {
      if (member(element, "category") == "model" || member(element, "id") == "model") {
        option = &element;
        break;
      }
    }
  }
  ModelOffer offer;
  const Json* current;
  if (option != nullptr) {
    const Json& id = member(*option, "id");
    if (!id.is_string()) return std::nullopt;
    offer.config_option = id.get<std::string>();
    current = &member(*option, "currentValue");
    collect(member(*option, "options"), "value", offer.list.options);
  } else {
    const Json& models = member(result, "models");
    current = &member(models, "currentModelId");
    collect(member(models, "availableModels"), "modelId", offer.list.options);
  }
  if (offer.list.options.empty()) return std::nullopt;
  if (current->is_string()) offer.list.current = current->get<std::string>();
  return offer;
}

acp::Expected<Json> probe(const LaunchSpec& spec,
                          const std::optional<std::filesystem::path>& folder) {
  auto results = short_exchange(spec, folder);
  if (!results) return acp::failed(std::move(results.error()));
  return std::move(results->first);
}

acp::Expected<Json> list_models(const LaunchSpec& spec, const std::filesystem::path& folder) {
  auto results = short_exchange(spec, folder);
  if (!results) return acp::failed(std::move(results.error()));
  return std::move(results->second);
}

}  // namespace agents::manager

namespace agents {

Result<manager::ModelList> models(Kind kind, const config::AppConfig& settings) {
  LaunchSpec spec = TRY(launch_spec(kind, settings));
  std::filesystem::path folder = TRY(working_folder(settings.agent_folder));
  auto opened = manager::list_models(spec, folder);
  if (!opened) return fail(manager::explain(spec, opened.error()));
  if (auto offer = manager::model_offer(*opened)) return std::move(offer->list);
  return manager::ModelList{};
}

Result<base::json::OrderedJson> agent_models(std::string_view window, std::string_view agent,
                                             const config::AppConfig& settings) {
  if (window != "settings") return fail("Only Settings can do this.");
  Kind kind = TRY(agent_kind(agent));
  manager::ModelList list = TRY(models(kind, settings));
  return list.to_json();
}

}  // namespace agents
