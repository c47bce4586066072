// The page commands of the ask pipeline and model providers: their argument
// records (read by their camelCase keys, in the order the router fixes) and
// their bodies. The router binds the names; every body here runs as an
// asynchronous task, never on the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/args.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "shell/app.h"
#include "shell/reply.h"

namespace providers::commands {

using base::json::Json;
using shell::Answer;

struct StreamQueryArgs {
  std::string prompt;
  std::string model;
  std::optional<std::string> system;
  std::optional<std::vector<std::string>> images;
  std::optional<std::vector<Json>> conversation_history;
  std::string query;
  std::string content_type;
  std::string context_preview;
};
Result<StreamQueryArgs> read_stream_query(const app::ArgReader& in);
// Streams the answer to every window; answers null once it has ended.
// `stop` (the program closing) ends it at once, keeping what was shown.
Result<Answer> stream_query(shell::App& app, const base::CancelToken& stop, StreamQueryArgs args);

// The models of the configured provider (none while an outside agent answers).
Result<Answer> list_models();

struct ProviderArgs {
  std::string provider;
  std::string api_key;
  std::string base_url;
};
Result<ProviderArgs> read_provider(const app::ArgReader& in);
Result<Answer> list_provider_models(ProviderArgs args);
Result<Answer> list_provider_vision_models(ProviderArgs args);

struct ModelArgs {
  std::string model;
};
Result<ModelArgs> read_model(const app::ArgReader& in);
Result<Answer> test_model(ModelArgs args);

struct AudioArgs {
  std::string audio_base64;
  std::string mime_type;
};
Result<AudioArgs> read_audio(const app::ArgReader& in);
Result<Answer> transcribe_audio(AudioArgs args);

}  // namespace providers::commands
