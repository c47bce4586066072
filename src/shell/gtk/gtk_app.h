// The desktop shell on GTK 3 and WebKitGTK 4.1: frameless windows, each with
// one web view showing the application's page from the "tarvik" URI scheme,
// all views in one web context and, as far as WebKit allows, one web process.
// The page reaches the core through the bridge (shell/bridge.h); the core
// reaches the page by running script in it. Also the tray icon
// (libayatana-appindicator3), global shortcuts (keybinder-3.0) and opening
// addresses (xdg-open).
// Threads: create, run and destroy the object on the thread that is to be the
// main (UI) thread; every App method may be called from any thread, and only
// the main thread touches GTK or WebKit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "shell/app.h"
#include "shell/context.h"

namespace shell::gtk {

namespace testing {
struct Access;
}

// Settles how the page processes that WebKit starts later will run; call it
// at the start of the process, before any other thread runs, since it sets
// the environment they inherit.
void prepare_page_processes();

// Holds this process's windows, and its page processes', to X11 whatever
// GDK_BACKEND the session exported (the desktop layer speaks X11; under
// Wayland they go through Xwayland), while every program the assistant
// starts (a terminal, an agent, a command) still gets the user's value. Call
// it at the start of the process, before any other thread runs.
void use_x11_windows();

class GtkApp final : public App {
 public:
  // Initialises GTK (X11) on the calling thread. Fails when no display can
  // be opened.
  static Result<std::unique_ptr<GtkApp>> create(ShellContext context);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  // Creates the configured windows, hidden, one after the other in their
  // order; then runs `setup`, then the main loop until `exit`. Then runs the
  // exit handler and answers the exit code. A window that cannot be made or a
  // failed setup ends start-up: the error is logged and the answer is 1.
  int run(std::function<Status()> setup = {});

  const ShellContext& context() const;

  // The session ending the program (SIGTERM, SIGINT, SIGHUP) asks it to
  // exit with `code` just as `exit` does, so the exit handler runs; a lost
  // connection to the X server runs the exit handler too, then ends the
  // process with status 1. Either way the process is gone within `bound`,
  // even when the exit work is stuck. Call once, before `run`.
  void exit_on_termination(int code, std::chrono::seconds bound);

  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override;
  Result<std::vector<Monitor>> monitors() override;
  bool compositing() override;
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void post_main(std::function<void()> work) override;
  bool on_main_thread() const override;
  void set_command_handler(CommandHandler handler) override;
  void set_close_handler(std::function<void(CloseRequest&)> handler) override;
  void set_exit_handler(std::function<void()> handler) override;
  Status set_tray(const TraySpec& spec, std::function<void(const std::string&)> on_item) override;
  Status register_shortcut(const std::string& chord, std::function<void()> on_press) override;
  Status unregister_shortcut(const std::string& chord) override;
  void hide_application() override;
  Status open_url(std::string_view url) override;
  Status open_url_and_wait(std::string_view url, std::chrono::milliseconds bound) override;
  void exit(int code) override;

  struct Impl;

 private:
  GtkApp() = default;
  friend struct testing::Access;
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell::gtk
