#include "app/startup.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "account/account.h"
#include "account/commands.h"
#include "account/notice.h"
#include "account/service.h"
#include "agents/connect.h"
#include "agents/login_path.h"
#include "app/instance.h"
#include "app/router.h"
#include "app/tray.h"
#include "app/window_manager.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/pool.h"
#include "config/config.h"
#include "control/mcp_relay.h"
#include "platform/x11/desktop.h"
#include "platform/x11/instance.h"
#include "sensing/clipboard.h"
#include "sensing/mouse_hook.h"
#include "shell/context.h"
#include "shell/gtk/gtk_app.h"

namespace app::startup {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kContextFailure = 101;
// How long the exit work may take after a signal or a lost display.
constexpr std::chrono::seconds kTerminationBound{20};
// How long the exit waits for the built-in assistant's turns, within that.
constexpr std::chrono::seconds kTurnsEnd{10};
// How often the exit stops the outside agent's turn again while it waits.
constexpr std::chrono::milliseconds kTurnsLook{50};
// How long the first window waits for the keyring to say whether the user
// is signed in; a keyring answers in milliseconds when it is up.
constexpr std::chrono::milliseconds kKeyringPatience{1500};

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

// The pointer listener started by the setup hook; it ends with the app.
std::mutex listener_mutex;
std::unique_ptr<mouse_hook::Listener>& pointer_listener() {
  static std::unique_ptr<mouse_hook::Listener> listener;
  return listener;
}

// Stops the session keeper at exit, before the shell it reports to is gone.
base::CancelToken& session_keeper_stop() {
  static base::CancelToken* stop = new base::CancelToken();
  return *stop;
}

}  // namespace

void stop_desktop_sensing() {
  std::unique_ptr<mouse_hook::Listener> ending;
  {
    std::lock_guard lock(listener_mutex);
    ending = std::move(pointer_listener());
  }
  ending.reset();  // outside the lock: it waits for the listener's thread
}

Status setup_hook(shell::App& app, std::shared_ptr<AppState> state) {
  // An accessory application: the windows carry skip-taskbar hints and there
  // is no application menu, so nothing more is needed on X11.
  // A settings file that exists but does not read is said now; questions
  // wait for it (config::read_config), and the rest of the start uses the
  // built-in record.
  auto readable = config::read_config();
  std::optional<std::string> settings_problem;
  if (!readable) {
    base::log::line("[Tarvik]", "{}", readable.error());
    settings_problem = readable.error();
  }
  config::AppConfig settings = readable.value_or(config::builtin());
  // Temporary files of a save that a crash cut short; off the main thread.
  base::spawn([folder = config::config_dir()] { config::remove_leftover_temporaries(folder); });

  // The welcome window first: it is what the user waits for, and the tray
  // (an icon file, D-Bus calls) and the welcome marker (a file flushed to
  // disk) need not delay it. A signed-out user sees the welcome whether or not
  // it is due, so the window goes up before the marker is written; the
  // marker is always recorded, whatever the account's state.
  // A signed-in user whose welcome is not due gets the short notice instead;
  // a settings file that does not read is said in it, to everyone.
  // The keyring is read off the main thread. One that has not answered in a
  // moment (slow, locked, not up yet) leaves the user neither signed in nor
  // out: nothing is shown for the account now, and the session keeper
  // announces the standing once it answers (the welcome only when it holds
  // no sign-in).
  std::optional<bool> known = account::service::signed_in_at_start(kKeyringPatience);
  bool signed_in = known.value_or(false);
  if (known == std::optional<bool>(false)) window_manager::show_welcome(app);
  bool welcome = config::welcome_due(kVersion);
  if (signed_in && welcome) window_manager::show_welcome(app);
  if (settings_problem) {
    notice::show(app, std::chrono::seconds(12), settings_problem);
  } else if (signed_in && !welcome) {
    notice::show(app, std::chrono::seconds(3));
  }

  TRY_STATUS(app.set_tray(tray::menu(), [&app](const std::string& id) { tray::on_item(app, id); }));

  // Desktop sensing: the last known clipboard text, then the pointer
  // listener with the settings as they are now.
  context::init_clipboard_tracker();
  {
    auto listener = mouse_hook::start(app, mouse_hook::options_from(settings));
    std::lock_guard lock(listener_mutex);
    pointer_listener() = std::move(listener);
  }

  if (state) {
    base::spawn([&app, agents = state->agent_manager] {
      account::service::keep_confirmed([&app, agents] { account::commands::changed(app, agents); },
                                       &session_keeper_stop(),
                                       [&app] { account::commands::announce(app); });
    });
  }
  return {};
}

bool exit_task(AppState& state, control::ControlState& control) {
  session_keeper_stop().cancel();
  state.approvals->close();
  state.turns->close();
  control.shutdown();
  // Closing the turns stops every model reply still streaming (a plain
  // answer, the built-in assistant's round), which is saved as it was shown.
  // An outside agent's turn that reached the agent after a stop is stopped
  // again, so the stop is repeated until every turn has ended.
  const auto deadline = std::chrono::steady_clock::now() + kTurnsEnd;
  do {
    state.agent_manager->shutdown();
    if (state.turns->wait_ended(kTurnsLook)) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  state.agent_manager->shutdown();
  base::log::line("[Tarvik]", "a turn was still running at exit");
  return false;
}

int run(int argc, char** argv) { return run(argc, argv, BenchHooks{}); }

int run(int argc, char** argv, BenchHooks hooks) {
  // 1. Started as an outside agent's browser: open the page and leave.
  if (auto opener = agents::connect::open_for_agent(argc, argv); opener.is_page_opener)
    return opener.exit_code;
  // 2. The screen-tools relay: only when the whole first argument says so.
  if (argc >= 2 && std::string_view(argv[1]) == "--screen-tools")
    return control::mcp::relay(argc >= 3 ? argv[2] : "");

  // One Tarvik per user and per display: a second start only says so. The
  // display's own claim holds whatever the environment says about the
  // user's runtime folder.
  if (instance::claim() == instance::Claim::kAlreadyRunning ||
      platform::x11::claim_display() == platform::x11::DisplayClaim::kAlreadyRunning) {
    std::fputs("Tarvik is already running.\n", stderr);
    return 0;
  }

  // Before any other thread starts: they set what the page processes inherit.
  shell::gtk::use_x11_windows();
  shell::gtk::prepare_page_processes();
  base::memory::return_large_blocks_at_once();
  // A peer that goes away must not kill the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  // 3. Agent programs are found through the login shell's PATH. Asking the
  // shell takes as long as its start-up files (seconds, with version
  // managers), so it runs beside the rest of the start; only a child process
  // started before it answers waits for it.
  agents::login_path::adopt_login_path();

  // The account reads its session from the desktop's secret store; start that
  // now so the start-up hook finds it ready.
  base::spawn([] { (void)account::service::account().settle(); });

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
  // The real desktop; its clipboard works on GTK's (this) thread.
  platform::install(platform::x11::make_desktop(platform::x11::MainThread{
      .run = [&app](std::function<void()> work) { shell::on_main(app, work); },
      .is_current = [&app] { return app.on_main_thread(); },
  }));
  app.set_command_handler(
      router::handler(router::Context{.app = &app, .state = state, .control = control}));
  // A window the window manager closes goes away as it does on its own.
  app.set_close_handler([&app, control](shell::CloseRequest& request) {
    window_manager::on_close_request(app, *control, request);
  });
  app.set_exit_handler([state, control] { (void)exit_task(*state, *control); });
  // A logout, `kill` or a closed terminal quits as the tray's Quit does, so
  // an outside agent's process group never outlives the program; so does a
  // lost X server. The bound covers the agent's grace time.
  app.exit_on_termination(0, kTerminationBound);

  // 8. The event loop; it answers the code given to the exit request.
  int code = app.run([&app, state] { return setup_hook(app, state); });
  stop_desktop_sensing();
  platform::install(nullptr);
  return code;
}

}  // namespace app::startup
