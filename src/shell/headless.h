// The headless shell: the same App without a display. Windows record what
// was done to them, emitted events are recorded and passed to a listener, and
// a test can call any command as any window. A private thread plays the main
// thread. Any thread may use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "shell/app.h"

namespace shell {

struct EmittedEvent {
  std::string target;  // empty for an event to every window
  std::string event;
  Json payload;
};

class HeadlessWindow;

class HeadlessApp : public App {
 public:
  HeadlessApp();
  ~HeadlessApp() override;

  // Makes the windows of `specs`, hidden unless a spec says otherwise.
  void create_windows(const std::vector<WindowSpec>& specs);

  // Calls a command as `window` and waits for its answer (bounded).
  Result<Answer> invoke(const std::string& window, const std::string& command, Json args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Every event emitted so far, in order; and a listener that sees each one
  // as it is emitted (on the emitting thread).
  std::vector<EmittedEvent> events() const;
  void set_event_listener(std::function<void(const EmittedEvent&)> listener);
  // The operations done on a window, as short texts ("show", "set_size 440 152").
  std::vector<std::string> operations(const std::string& label) const;
  void set_monitors(std::vector<Monitor> monitors);
  // What `compositing` answers; false until set.
  void set_compositing(bool compositing);
  // The registered global shortcuts, and pressing one as the user would
  // (false when it is not registered).
  std::vector<std::string> shortcuts() const;
  bool press_shortcut(const std::string& chord);
  std::vector<std::string> opened_urls() const;
  // What open_url does with an address the desktop opener accepts
  // (`openable_address`, whose form of it is recorded): only record it (the
  // default), or
  // also hand it to `xdg-open` as found on PATH, as one argument with no
  // shell in between (tarvik-ipc, so a test can put its own xdg-open first on
  // PATH). The app waits a few seconds at most, when it is destroyed, for the
  // xdg-open processes it started.
  enum class UrlHandling { kRecordOnly, kXdgOpen };
  void set_url_handling(UrlHandling handling);
  std::optional<int> exit_code() const;
  // Plays the end of a page load in a window: runs its spec's on_loaded on
  // the main thread, as the real shell does; false when there is no such
  // window.
  bool finish_page_load(const std::string& label);
  // Chooses a tray item as a user would.
  void click_tray_item(const std::string& id);
  // Asks to close a window as the window manager would.
  void request_close(const std::string& label);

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
  // Records the address like open_url; with kXdgOpen it waits for xdg-open
  // as the real shell does.
  Status open_url_and_wait(std::string_view url, std::chrono::milliseconds bound) override;
  void exit(int code) override;

  // Used by HeadlessWindow.
  void record(const std::string& label, std::string operation);
  void forget(const std::string& label);

 private:
  void run_main();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread main_;
  std::thread::id main_id_;

  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::map<std::string, std::vector<std::string>> operations_;
  std::vector<EmittedEvent> events_;
  std::function<void(const EmittedEvent&)> listener_;
  std::vector<Monitor> monitors_;
  bool compositing_ = false;
  std::vector<std::string> opened_urls_;
  UrlHandling url_handling_ = UrlHandling::kRecordOnly;
  std::vector<int> url_openers_;  // process ids of xdg-open not yet reaped
  std::optional<int> exit_code_;
  CommandHandler handler_;
  std::function<void(CloseRequest&)> close_handler_;
  std::function<void()> exit_handler_;
  std::optional<TraySpec> tray_;
  std::function<void(const std::string&)> tray_handler_;
  std::map<std::string, std::function<void()>> shortcuts_;
};

}  // namespace shell
