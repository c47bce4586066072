#include "app/startup.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "account/account.h"
#include "agents/connect.h"
#include "agents/login_path.h"
#include "app/instance.h"
#include "app/router.h"
#include "app/tray.h"
#include "app/window_manager.h"
#include "base/log.h"
#include "base/pool.h"
#include "config/config.h"
#include "control/mcp_relay.h"
#include "shell/context.h"
#include "shell/gtk/gtk_app.h"

namespace app::startup {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kContextFailure = 101;

// Builds the shell context on its own thread with an 8 MiB stack and waits:
// the generated tables are large and must not depend on the main thread's
// stack limit.
std::optional<shell::ShellContext> build_context_on_big_stack(
    std::optional<shell::AssetTable> assets) {
  struct Job {
    std::optional<shell::AssetTable> assets;
    std::optional<shell::ShellContext> context;
  } job{.assets = std::move(assets), .context = {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attributes,
      [](void* raw) -> void* {
        pthread_setname_np(pthread_self(), "context");
        auto* job = static_cast<Job*>(raw);
        try {
          job->context = job->assets ? shell::build_shell_context(std::move(*job->assets))
                                     : shell::build_shell_context();
        } catch (...) {
          job->context.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    base::log::line("[Tarvik]", "unable to create thread with 8MiB stack: {}",
                    std::strerror(created));
    std::exit(kContextFailure);
  }
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace

Status setup_hook(shell::App& app) {
  // An accessory application: the windows carry skip-taskbar hints and there
  // is no application menu, so nothing more is needed on X11.
  config::AppConfig settings = config::load_config();
  (void)settings;  // handed to the pointer listener once desktop sensing is built
  // Temporary files of a save that a crash cut short; off the main thread.
  base::spawn([folder = config::config_dir()] { config::remove_leftover_temporaries(folder); });

  // The welcome window first: it is what the user waits for, and the tray
  // (an icon file, D-Bus calls) and the welcome marker (a file flushed to
  // disk) need not delay it. A signed-out user sees the welcome whether or not
  // it is due, so the window goes up before the marker is written; the
  // marker is always recorded, whatever the account's state.
  bool signed_in = account::signed_in();
  if (!signed_in) window_manager::show_welcome(app);
  bool welcome = config::welcome_due(kVersion);
  if (welcome && signed_in) window_manager::show_welcome(app);

  TRY_STATUS(app.set_tray(tray::menu(), [&app](const std::string& id) { tray::on_item(app, id); }));
  return {};
}

void on_close_request(shell::App& app, shell::CloseRequest& request) {
  if (request.label != "welcome") return;
  request.prevent = true;
  if (auto window = app.window("welcome")) (void)window->hide();
}

void exit_task(control::ControlState& control, agents::manager::AgentManager& agents) {
  control.shutdown();
  agents.shutdown();
}

int run(int argc, char** argv) { return run(argc, argv, BenchHooks{}); }

int run(int argc, char** argv, BenchHooks hooks) {
  // 1. Started as an outside agent's browser: open the page and leave.
  if (auto opener = agents::connect::open_for_agent(argc, argv); opener.is_page_opener)
    return opener.exit_code;
  // 2. The screen-tools relay: only when the whole first argument says so.
  if (argc >= 2 && std::string_view(argv[1]) == "--screen-tools")
    return control::mcp::relay(argc >= 3 ? argv[2] : "");

  // One Tarvik per user: a second start only says so.
  if (instance::claim() == instance::Claim::kAlreadyRunning) {
    std::fputs("Tarvik is already running.\n", stderr);
    return 0;
  }

  // A peer that goes away must not kill the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  // 3. Agent programs are found through the login shell's PATH. Asking the
  // shell takes as long as its start-up files (seconds, with version
  // managers), so it runs beside the rest of the start; only a child process
  // started before it answers waits for it.
  agents::login_path::adopt_login_path();

  // 4. Shared state.
  auto state = std::make_shared<AppState>();
  auto control = std::make_shared<control::ControlState>();

  // 5–7. The context, then the shell built from it.
  std::optional<shell::ShellContext> context = build_context_on_big_stack(std::move(hooks.assets));
  if (!context) {
    base::log::line("[Tarvik]", "the generated application context failed during its creation");
    return kContextFailure;
  }
  auto created = shell::gtk::GtkApp::create(std::move(*context));
  if (!created) {
    base::log::line("[Tarvik]", "building the application failed: {}", created.error());
    return 1;
  }
  shell::gtk::GtkApp& app = **created;
  if (hooks.observe) hooks.observe(app);
  app.set_command_handler(
      router::handler(router::Context{.app = &app, .state = state, .control = control}));
  app.set_close_handler([&app](shell::CloseRequest& request) { on_close_request(app, request); });
  app.set_exit_handler([state, control] { exit_task(*control, *state->agent_manager); });

  // 8. The event loop; it answers the code given to the exit request.
  return app.run([&app] { return setup_hook(app); });
}

}  // namespace app::startup
