// What Settings needs from an outside agent without disturbing the one that
// answers the user: a test that it starts and passes the handshake, and the
// list of models it offers. Each starts a short-lived process of its own and
// always closes it before answering. They block their caller for the
// exchange (90 seconds at most per request): run them on a worker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/acp.h"
#include "agents/launch.h"
#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace agents::manager {

// One model an agent offers.
struct ModelOption {
  std::string id;    // the value the agent expects when it is chosen
  std::string name;  // the label to show; the id when the agent gives none

  bool operator==(const ModelOption&) const = default;
};

// The models an agent offers: the `agent_models` answer.
struct ModelList {
  // The model the new session started with; empty when the agent does not say.
  std::string current;
  // The offered models, in the agent's order, groups flattened.
  std::vector<ModelOption> options;

  bool operator==(const ModelList&) const = default;
  // {"current": ..., "options": [{"id": ..., "name": ...}, ...]}
  base::json::OrderedJson to_json() const;
};

// The offer read from a "session/new" result.
struct ModelOffer {
  ModelList list;
  // The id of the configuration option that carries the model, when the
  // models came from "configOptions" (then "session/set_config_option" sets
  // it, else "session/set_model").
  std::optional<std::string> config_option;

  bool operator==(const ModelOffer&) const = default;
};

// The models a "session/new" result offers; nothing when it offers none.
std::optional<ModelOffer> model_offer(const base::json::Json& result);

// Appends the options of a JSON array to `list`: an element with a text under
// `id_key` is one option, any other element is a group whose "options" are
// read the same way, to any depth.
void collect(const base::json::Json& source, std::string_view id_key,
             std::vector<ModelOption>& list);

// Starts the agent, sends "initialize" and, when a folder is given,
// "session/new"; closes it and answers the "initialize" result.
acp::Expected<base::json::Json> probe(const LaunchSpec& spec,
                                      const std::optional<std::filesystem::path>& folder);

// Starts the agent, sends "initialize" and "session/new", closes it and
// answers the "session/new" result.
acp::Expected<base::json::Json> list_models(const LaunchSpec& spec,
                                            const std::filesystem::path& folder);

}  // namespace agents::manager

namespace agents {

// The models `kind` offers under `settings` (saved or not), or the sentence
// for the user.
Result<manager::ModelList> models(Kind kind, const config::AppConfig& settings);

// The `agent_models` command's body: the caller is the window labelled
// `window`; `agent` is the agent id.
Result<base::json::OrderedJson> agent_models(std::string_view window, std::string_view agent,
                                             const config::AppConfig& settings);

}  // namespace agents
