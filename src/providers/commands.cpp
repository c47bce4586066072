#include "providers/commands.h"

#include "account/account.h"
#include "account/service.h"
#include "base/log.h"
#include "config/config.h"
#include "providers/chat.h"
#include "providers/models.h"
#include "providers/ollama_client.h"
#include "providers/speech.h"
#include "sensing/last_capture.h"

namespace providers::commands {
namespace {

Answer names(const std::vector<std::string>& models) { return Answer(models); }

}  // namespace

Result<StreamQueryArgs> read_stream_query(const app::ArgReader& in) {
  StreamQueryArgs args;
  args.prompt = TRY(in.string("prompt"));
  args.model = TRY(in.string("model"));
  args.system = TRY(in.optional_string("system"));
  args.images = TRY(in.optional_strings("images"));
  args.conversation_history = TRY(in.optional_values("conversationHistory"));
  args.query = TRY(in.string("query"));
  args.content_type = TRY(in.string("contentType"));
  args.context_preview = TRY(in.string("contextPreview"));
  return args;
}

Result<Answer> stream_query(shell::App& app, const base::CancelToken& stop, StreamQueryArgs args) {
  TRY_STATUS(account::require_signed_in());
  config::AppConfig settings = TRY(config::read_config());
  std::vector<Json> history = std::move(args.conversation_history).value_or(std::vector<Json>{});
  const bool first_turn = history.empty();
  std::string question = std::move(args.prompt);
  std::optional<std::vector<std::string>> images = std::move(args.images);
  // The text the user selected before summoning is what a quick action
  // ("Summarize", "Explain") is about: it leads the first question.
  if (first_turn) {
    std::string selection = context::last_selection();
    if (!selection.empty()) question = with_selection(question, selection);
  }

  // Without an account server the hosted service cannot take the screenshot
  // itself: a description of it goes in its place.
  if (settings.provider == "managed" && !has_account_server() && first_turn && images &&
      !images->empty()) {
    if (auto description = vision_describe(settings, images->front(), &stop)) {
      base::log::line("[stream_query]", "on-demand vision_describe: {} chars", description->size());
      question = with_screen_description(question, *description);
    } else {
      base::log::line("[stream_query]", "vision_describe failed, stripping images");
    }
    images.reset();
  }
  if (first_turn) {
    std::string desktop = context::last_desktop();
    if (!desktop.empty()) question = with_desktop(question, desktop);
  }
  std::string system = system_text(args.system ? *args.system : settings.system_prompt);

  Turn turn{
      .question = std::move(question),
      .model = std::move(args.model),
      .history = std::move(history),
      .query = std::move(args.query),
      .content_type = std::move(args.content_type),
      .context_preview = std::move(args.context_preview),
      .system = std::move(system),
      .images = std::move(images),
      .stop = &stop,
  };
  TRY_STATUS(stream_chat(app, std::move(turn), settings));
  return nullptr;
}

Result<Answer> list_models() {
  config::AppConfig settings = TRY(config::read_config());
  const std::string& agent = settings.agent;
  if (agent == "codex" || agent == "claude" || agent == "hermes" || agent == "antigravity")
    return Answer::array();
  if (settings.provider == "managed") {
    TRY_STATUS(account::require_signed_in());
    std::string token = TRY(account::service::managed_token());
    return names(
        TRY(providers::list_models("managed", token, account::service::managed_endpoint())));
  }
  return names(TRY(providers::list_models(settings.provider, config::active_api_key(settings),
                                          settings.ollama_base_url)));
}

Result<ProviderArgs> read_provider(const app::ArgReader& in) {
  ProviderArgs args;
  args.provider = TRY(in.string("provider"));
  args.api_key = TRY(in.string("apiKey"));
  args.base_url = TRY(in.string("baseUrl"));
  // Cleaned as the settings' own keys and addresses are.
  args.api_key = std::string(config::cleaned_value(args.api_key));
  args.base_url = std::string(config::cleaned_value(args.base_url));
  return args;
}

Result<Answer> list_provider_models(ProviderArgs args) {
  return names(TRY(providers::list_models(args.provider, args.api_key, args.base_url)));
}

Result<Answer> list_provider_vision_models(ProviderArgs args) {
  return names(TRY(providers::list_vision_models(args.provider, args.api_key, args.base_url)));
}

Result<ModelArgs> read_model(const app::ArgReader& in) {
  ModelArgs args;
  args.model = TRY(in.string("model"));
  return args;
}

Result<Answer> test_model(ModelArgs args) {
  TRY_STATUS(ollama_client::test_model(args.model));
  return nullptr;
}

Result<AudioArgs> read_audio(const app::ArgReader& in) {
  AudioArgs args;
  args.audio_base64 = TRY(in.string("audioBase64"));
  args.mime_type = TRY(in.string("mimeType"));
  return args;
}

Result<Answer> transcribe_audio(AudioArgs args) {
  TRY_STATUS(account::require_signed_in());
  std::string audio = TRY(decode_base64(args.audio_base64));
  // The page's copy is no longer needed; a long recording is held once less.
  std::string().swap(args.audio_base64);
  config::AppConfig settings = TRY(config::read_config());
  return Answer(TRY(transcribe(audio, args.mime_type, settings)));
}

}  // namespace providers::commands
