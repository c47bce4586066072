#include "app/router.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/commands.h"
#include "account/notice.h"
#include "agent_loop/commands.h"
#include "agents/commands.h"
#include "agents/connector_commands.h"
#include "agents/models.h"
#include "app/args.h"
#include "app/window_manager.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pool.h"
#include "config/config.h"
#include "control/commands.h"
#include "control/run.h"
#include "history/history.h"
#include "providers/commands.h"
#include "providers/insert.h"
#include "sensing/commands.h"
#include "sensing/permissions.h"

namespace app::router {
namespace {

using base::json::Json;
using shell::Answer;
namespace connectors = agents::connector_commands;

// kTurn: asynchronous, and a turn that streams to the windows: it holds a
// ticket of `app::Turns` from before its task starts until it has answered,
// so the program's exit stops it and waits for it (one exit rule for all).
enum class Mode { kSync, kAsync, kTurn };

// Which calling windows a command accepts.
enum class Rule {
  kAnyWindow,
  kAccount,     // "settings", "welcome"
  kSettings,    // "settings"
  kNotice,      // "toast", "settings"
  kControlBar,  // "controlbar"; any other window gets null and no effect
  kOverlay,     // "overlay": only the overlay shows tool approvals
};

enum class Admission { kAdmitted, kIgnored };

Result<Admission> admit(Rule rule, std::string_view window) {
  switch (rule) {
    case Rule::kAnyWindow:
      return Admission::kAdmitted;
    case Rule::kAccount:
      if (window == "settings" || window == "welcome") return Admission::kAdmitted;
      return fail("Only the account screens can do this.");
    case Rule::kSettings:
      if (window == "settings") return Admission::kAdmitted;
      return fail("Only Settings can do this.");
    case Rule::kNotice:
      if (window == "toast" || window == "settings") return Admission::kAdmitted;
      return fail("Only the notice and Settings can do this.");
    case Rule::kControlBar:
      return window == "controlbar" ? Admission::kAdmitted : Admission::kIgnored;
    case Rule::kOverlay:
      if (window == "overlay") return Admission::kAdmitted;
      return fail("Only the overlay can do this.");
  }
  return fail("Unknown window rule.");
}

using Run = std::function<Result<Answer>(const Context&, const shell::Invocation&)>;

struct Command {
  Mode mode;
  Run run;
};

// Binds a command: read its arguments, then apply its window rule, then run
// its body with the arguments' record.
template <class Args, class Body>
Command bind(Mode mode, Rule rule, Result<Args> (*read)(const ArgReader&), Body body) {
  return Command{
      mode,
      [read, rule, body](const Context& context, const shell::Invocation& call) -> Result<Answer> {
        ArgReader reader(call.command, call.args);
        Result<Args> args = read(reader);
        if (!args) return fail(args.error());
        Result<Admission> admission = admit(rule, call.window);
        if (!admission) return fail(admission.error());
        if (*admission == Admission::kIgnored) return Answer(nullptr);
        return body(context, call.window, std::move(*args));
      }};
}

// ---- Argument records, one per command shape, read in table order. ----

struct NoArgs {};
Result<NoArgs> read_none(const ArgReader&) { return NoArgs{}; }

struct ConfigArgs {
  config::AppConfig config;
  // The keys this save sets from `config`; every other key keeps the value
  // the file holds when the save runs. None: the whole record.
  std::optional<std::vector<std::string>> keys;
};
Result<ConfigArgs> read_config(const ArgReader& in) {
  ConfigArgs args;
  args.config = TRY(in.app_config("config"));
  args.keys = TRY(in.optional_strings("keys"));
  if (args.keys)
    for (const std::string& key : *args.keys)
      if (!config::is_key(key))
        return fail(in.rejection("keys", fmt::format("`{}` is not a settings key", key)));
  return args;
}

struct IdArgs {
  std::string id;
};
Result<IdArgs> read_id(const ArgReader& in) {
  IdArgs args;
  args.id = TRY(in.string("id"));
  return args;
}

struct HeightArgs {
  double height = 0;
};
Result<HeightArgs> read_height(const ArgReader& in) {
  HeightArgs args;
  args.height = TRY(in.number("height"));
  return args;
}

struct TextArgs {
  std::string text;
};
Result<TextArgs> read_text(const ArgReader& in) {
  TextArgs args;
  args.text = TRY(in.string("text"));
  return args;
}

struct KindArgs {
  std::string kind;
};
Result<KindArgs> read_kind(const ArgReader& in) {
  KindArgs args;
  args.kind = TRY(in.string("kind"));
  return args;
}

// ---- Bodies that live in the core. ----

Result<Answer> get_config(const Context&, const std::string& window, NoArgs) {
  config::AppConfig record = config::load_config();
  // The API keys go only to the settings window, which is the one window
  // that edits and saves them; no other page needs them.
  if (window != "settings") {
    record.openai_api_key.clear();
    record.groq_api_key.clear();
    record.anthropic_api_key.clear();
  }
  return config::to_json(record);
}

Result<Answer> save_config(const Context& context, const std::string&, ConfigArgs args) {
  // The settings window names the keys its user changed, so what changed
  // meanwhile elsewhere (the file edited by hand, another save) is kept.
  config::Saved saved = TRY(config::update_config(args.config, args.keys));
  if (config::agent_settings_differ(saved.before, saved.after)) {
    // The live outside agent ends, so the next question starts one with the
    // new settings. Not waited for: the main thread must stay free.
    if (!base::spawn([manager = context.state->agent_manager] { manager->shutdown(); }))
      base::log::line("[agent]", "the outside agent could not be stopped for the new settings");
  }
  context.app->emit("config-updated", Json{{"default_model", saved.after.default_model}});
  return nullptr;
}

Result<Answer> get_history(const Context&, const std::string&, NoArgs) {
  // A file that cannot be read is said, not shown as an empty history.
  Answer entries = Answer::array();
  for (const auto& entry : TRY(history::read_history())) entries.push_back(history::to_json(entry));
  return entries;
}

Result<Answer> delete_session(const Context&, const std::string&, IdArgs args) {
  TRY_STATUS(history::delete_session(args.id));
  return nullptr;
}

Result<Answer> clear_history(const Context&, const std::string&, NoArgs) {
  TRY_STATUS(history::clear_history());
  return nullptr;
}

using Table = std::map<std::string, Command, std::less<>>;

Table build_table() {
  using enum Mode;
  Table table;
  auto add = [&](std::string name, Command command) {
    table.emplace(std::move(name), std::move(command));
  };

  // Settings and history.
  add("get_config", bind(kSync, Rule::kAnyWindow, read_none, get_config));
  add("save_config_cmd", bind(kSync, Rule::kSettings, read_config, save_config));
  // The history file may hold up to 64 MiB, and another process may hold
  // its lock for a while: read and written off the main thread.
  add("get_history", bind(kAsync, Rule::kAnyWindow, read_none, get_history));
  add("delete_session", bind(kAsync, Rule::kAnyWindow, read_id, delete_session));
  add("clear_history", bind(kAsync, Rule::kAnyWindow, read_none, clear_history));

  // Windows.
  add("hide_overlay",
      bind(kSync, Rule::kAnyWindow, read_none, [](const Context& c, const std::string&, NoArgs) {
        window_manager::hide_overlay(*c.app);
        return Result<Answer>(nullptr);
      }));
  add("resize_overlay", bind(kSync, Rule::kAnyWindow, read_height,
                             [](const Context& c, const std::string&, HeightArgs args) {
                               window_manager::resize_overlay(*c.app, args.height);
                               return Result<Answer>(nullptr);
                             }));
  add("show_settings",
      bind(kSync, Rule::kAnyWindow, read_none, [](const Context& c, const std::string&, NoArgs) {
        window_manager::show_settings(*c.app);
        return Result<Answer>(nullptr);
      }));
  add("hide_settings",
      bind(kSync, Rule::kAnyWindow, read_none, [](const Context& c, const std::string&, NoArgs) {
        window_manager::hide_settings(*c.app);
        return Result<Answer>(nullptr);
      }));
  add("report_reply", bind(kSync, Rule::kAnyWindow, read_text,
                           [](const Context& c, const std::string&, TextArgs args) {
                             window_manager::report_reply(*c.app, args.text);
                             return Result<Answer>(nullptr);
                           }));

  // Permissions.
  add("mac_permissions",
      bind(kSync, Rule::kAnyWindow, read_none, [](const Context&, const std::string&, NoArgs) {
        return Result<Answer>(permissions::to_json(permissions::current()));
      }));
  add("mac_ask_permission",
      bind(kSync, Rule::kAnyWindow, read_kind,
           [](const Context&, const std::string&, KindArgs args) -> Result<Answer> {
             TRY_STATUS(permissions::ask(args.kind));
             return nullptr;
           }));

  // The screenshot of the overlay's context, which the overlay lets go of while it rests.
  add("context_screenshot",
      bind(kSync, Rule::kOverlay, context::commands::read_context_screenshot,
           [](const Context&, const std::string&, context::commands::ContextScreenshotArgs args) {
             return context::commands::context_screenshot(args);
           }));

  // Asking a model.
  namespace ask = providers::commands;
  add("stream_query", bind(kTurn, Rule::kAnyWindow, ask::read_stream_query,
                           [](const Context& c, const std::string&, ask::StreamQueryArgs args) {
                             return ask::stream_query(*c.app, c.state->turns->closing(),
                                                      std::move(args));
                           }));
  add("insert_text", bind(kAsync, Rule::kAnyWindow, read_text,
                          [](const Context& c, const std::string&, TextArgs args) {
                            return providers::insert_text(*c.app, args.text);
                          }));
  add("list_models",
      bind(kAsync, Rule::kAnyWindow, read_none,
           [](const Context&, const std::string&, NoArgs) { return ask::list_models(); }));
  add("list_provider_models", bind(kAsync, Rule::kAnyWindow, ask::read_provider,
                                   [](const Context&, const std::string&, ask::ProviderArgs args) {
                                     return ask::list_provider_models(std::move(args));
                                   }));
  add("list_provider_vision_models",
      bind(kAsync, Rule::kAnyWindow, ask::read_provider,
           [](const Context&, const std::string&, ask::ProviderArgs args) {
             return ask::list_provider_vision_models(std::move(args));
           }));
  add("test_model", bind(kAsync, Rule::kAnyWindow, ask::read_model,
                         [](const Context&, const std::string&, ask::ModelArgs args) {
                           return ask::test_model(std::move(args));
                         }));
  add("transcribe_audio", bind(kAsync, Rule::kAnyWindow, ask::read_audio,
                               [](const Context&, const std::string&, ask::AudioArgs args) {
                                 return ask::transcribe_audio(std::move(args));
                               }));

  // The built-in agent and its tool approvals.
  namespace builtin = agent_loop::commands;
  add("agent_query", bind(kTurn, Rule::kAnyWindow, builtin::read_agent_query,
                          [](const Context& c, const std::string&, builtin::AgentQueryArgs args) {
                            return builtin::agent_query(*c.app, c.state->approvals,
                                                        *c.state->turns, std::move(args));
                          }));
  add("approve_tool_call",
      bind(kAsync, Rule::kOverlay, builtin::read_approve,
           [](const Context& c, const std::string&, builtin::ApproveArgs args) {
             return builtin::approve_tool_call(*c.state->approvals, std::move(args));
           }));
  add("reject_tool_call", bind(kAsync, Rule::kOverlay, builtin::read_reject,
                               [](const Context& c, const std::string&, builtin::RejectArgs args) {
                                 return builtin::reject_tool_call(*c.state->approvals,
                                                                  std::move(args));
                               }));

  // Outside agents.
  namespace outside = agents::commands;
  add("external_query",
      bind(kTurn, Rule::kAnyWindow, outside::read_external_query,
           [](const Context& c, const std::string&, outside::ExternalQueryArgs args) {
             return outside::external_query(*c.app, c.state->approvals, c.state->agent_manager,
                                            *c.state->turns, std::move(args));
           }));
  add("cancel_agent", bind(kSync, Rule::kAnyWindow, outside::read_discard,
                           [](const Context& c, const std::string&, outside::DiscardArgs args) {
                             return outside::cancel_agent(*c.state->agent_manager, args);
                           }));

  // Act mode.
  add("control_start", bind(kAsync, Rule::kAnyWindow, control::read_start,
                            [](const Context& c, const std::string&, control::StartArgs args) {
                              return control::control_start(*c.app, c.control,
                                                            std::move(args.task));
                            }));
  namespace act = control::commands;
  add("control_begin", bind(kSync, Rule::kControlBar, act::read_begin,
                            [](const Context& c, const std::string& window, act::BeginArgs args) {
                              return act::control_begin(c.control->current(), window, args);
                            }));
  add("control_answer", bind(kSync, Rule::kControlBar, act::read_answer,
                             [](const Context& c, const std::string& window, act::AnswerArgs args) {
                               return act::control_answer(c.control->current(), window, args);
                             }));
  add("control_stop",
      bind(kSync, Rule::kAnyWindow, read_none, [](const Context& c, const std::string&, NoArgs) {
        return act::control_stop(c.control->current());
      }));
  add("control_toggle",
      bind(kSync, Rule::kAnyWindow, read_none, [](const Context& c, const std::string&, NoArgs) {
        return act::control_toggle(c.control->current());
      }));
  add("control_state",
      bind(kSync, Rule::kAnyWindow, read_none, [](const Context& c, const std::string&, NoArgs) {
        return act::control_state(c.control->current());
      }));

  // The account.
  namespace account_commands = account::commands;
  add("account_state",
      bind(kSync, Rule::kAccount, read_none, [](const Context&, const std::string&, NoArgs) {
        return account_commands::account_state();
      }));
  add("app_info",
      bind(kSync, Rule::kAccount, read_none, [](const Context&, const std::string&, NoArgs) {
        return account_commands::app_info();
      }));
  add("welcome_close",
      bind(kSync, Rule::kAccount, read_none, [](const Context& c, const std::string&, NoArgs) {
        return account_commands::welcome_close(*c.app);
      }));
  add("account_sign_in",
      bind(kAsync, Rule::kAccount, account_commands::read_sign_in,
           [](const Context& c, const std::string&, account_commands::SignInArgs args) {
             return account_commands::account_sign_in(*c.app, c.state->agent_manager, args);
           }));
  add("account_cancel_sign_in",
      bind(kSync, Rule::kAccount, read_none, [](const Context&, const std::string&, NoArgs) {
        return account_commands::account_cancel_sign_in();
      }));
  add("account_sign_out",
      bind(kAsync, Rule::kAccount, read_none, [](const Context& c, const std::string&, NoArgs) {
        return account_commands::account_sign_out(*c.app, c.state->agent_manager);
      }));
  add("account_feedback",
      bind(kAsync, Rule::kAccount, account_commands::read_feedback,
           [](const Context&, const std::string&, account_commands::FeedbackArgs args) {
             return account_commands::account_feedback(args);
           }));
  add("account_support",
      bind(kAsync, Rule::kAccount, account_commands::read_support,
           [](const Context& c, const std::string&, account_commands::SupportArgs args) {
             return account_commands::account_support(*c.app, args);
           }));

  // The start-up notice.
  add("notice_close", bind(kSync, Rule::kNotice, read_none,
                           [](const Context& c, const std::string& window, NoArgs) {
                             return notice::notice_close(*c.app, window);
                           }));
  add("notice_problem",
      bind(kSync, Rule::kNotice, read_none,
           [](const Context&, const std::string&, NoArgs) { return notice::notice_problem(); }));
  add("update_status",
      bind(kSync, Rule::kNotice, read_none,
           [](const Context&, const std::string&, NoArgs) { return notice::update_status(); }));
  add("update_download", bind(kSync, Rule::kNotice, read_none,
                              [](const Context& c, const std::string& window, NoArgs) {
                                return notice::update_download(*c.app, window);
                              }));

  // Agent connectors and remote Hermes.
  add("check_agent", bind(kAsync, Rule::kSettings, connectors::read_agent_config,
                          [](const Context&, const std::string&, connectors::AgentConfigArgs args) {
                            return connectors::check_agent(args);
                          }));
  add("agent_models", bind(kAsync, Rule::kSettings, connectors::read_agent_config,
                           [](const Context&, const std::string& window,
                              connectors::AgentConfigArgs args) -> Result<Answer> {
                             return agents::agent_models(window, args.agent, args.config);
                           }));
  add("agent_sign_in", bind(kAsync, Rule::kSettings, connectors::read_sign_in,
                            [](const Context&, const std::string&, connectors::SignInArgs args) {
                              return connectors::agent_sign_in(args);
                            }));
  add("agent_install", bind(kSync, Rule::kSettings, connectors::read_agent,
                            [](const Context&, const std::string&, connectors::AgentArgs args) {
                              return connectors::agent_install(args);
                            }));
  add("hermes_connect", bind(kAsync, Rule::kSettings, connectors::read_remote,
                             [](const Context&, const std::string&, connectors::RemoteArgs args) {
                               return connectors::hermes_connect(args);
                             }));
  add("hermes_find", bind(kAsync, Rule::kSettings, connectors::read_find,
                          [](const Context&, const std::string&, connectors::FindArgs args) {
                            return connectors::hermes_find(args);
                          }));
  add("hermes_identity", bind(kAsync, Rule::kSettings, connectors::read_remote,
                              [](const Context&, const std::string&, connectors::RemoteArgs args) {
                                return connectors::hermes_identity(args);
                              }));
  add("hermes_trust", bind(kAsync, Rule::kSettings, connectors::read_trust,
                           [](const Context&, const std::string&, connectors::TrustArgs args) {
                             return connectors::hermes_trust(args);
                           }));
  add("hermes_workspace", bind(kAsync, Rule::kSettings, connectors::read_remote,
                               [](const Context&, const std::string&, connectors::RemoteArgs args) {
                                 return connectors::hermes_workspace(args);
                               }));
  add("hermes_forget", bind(kAsync, Rule::kSettings, connectors::read_remote,
                            [](const Context& c, const std::string&, connectors::RemoteArgs args) {
                              return connectors::hermes_forget(*c.state->agent_manager, args);
                            }));
  return table;
}

const Table& table() {
  static const Table commands = build_table();
  return commands;
}

// Runs a command, turning an escaped library exception into a sentence so
// that nothing unwinds into the shell.
Result<Answer> run_guarded(const Command& command, const Context& context,
                           const shell::Invocation& call) {
  try {
    return command.run(context, call);
  } catch (const std::exception& error) {
    base::log::line("[Tarvik]", "command {} failed: {}", call.command, error.what());
    return fail("The command " + call.command + " failed unexpectedly.");
  }
}

}  // namespace

void route(const Context& context, shell::Invocation call, shell::Reply reply) {
  auto found = table().find(call.command);
  if (found == table().end()) {
    reply.error("Command " + call.command + " not found");
    return;
  }
  const Command* command = &found->second;
  if (command->mode == Mode::kSync) {
    reply.answer(
        shell::on_main(*context.app, [&] { return run_guarded(*command, context, call); }));
    return;
  }
  // A turn is counted from before its task starts, so an exit that comes
  // meanwhile either refuses it here or waits for it.
  app::Turns::Ticket ticket;
  if (command->mode == Mode::kTurn) {
    ticket = context.state->turns->enter();
    if (!ticket) {
      reply.error("Tarvik is closing.");
      return;
    }
  }
  // Each asynchronous call is its own task: a slow or failing one never
  // holds up another.
  if (auto started =
          base::spawn([command, context, call = std::move(call), reply, ticket]() mutable {
            reply.answer(run_guarded(*command, context, call));
            ticket.reset();
          });
      !started)
    reply.error(started.error());
}

shell::CommandHandler handler(Context context) {
  return [context = std::move(context)](shell::Invocation call, shell::Reply reply) {
    route(context, std::move(call), std::move(reply));
  };
}

}  // namespace app::router
