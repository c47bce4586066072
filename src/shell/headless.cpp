#include "shell/headless.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/sync.h"
#include "shell/opener.h"

namespace shell {

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(HeadlessApp& app, WindowSpec spec) : app_(app), spec_(std::move(spec)) {
    visible_ = spec_.visible;
    width_ = spec_.width;
    height_ = spec_.height;
  }
  std::string label() const override { return spec_.label; }
  const WindowSpec& spec() const { return spec_; }
  Status show() override { return set_visible(true, "show"); }
  Status hide() override {
    {
      std::lock_guard lock(mutex_);
      focused_ = false;
    }
    return set_visible(false, "hide");
  }
  Status focus() override {
    {
      std::lock_guard lock(mutex_);
      focused_ = visible_;
    }
    return note("focus");
  }
  Status unminimize() override { return note("unminimize"); }
  Status center() override { return note("center"); }
  Status set_position(double x, double y) override {
    {
      std::lock_guard lock(mutex_);
      x_ = x;
      y_ = y;
    }
    return note(fmt::format("set_position {} {}", x, y));
  }
  Status set_size(double width, double height) override {
    {
      std::lock_guard lock(mutex_);
      width_ = width;
      height_ = height;
    }
    return note(fmt::format("set_size {} {}", width, height));
  }
  Status set_always_on_top(bool on_top) override {
    return note(fmt::format("set_always_on_top {}", on_top));
  }
  Status set_ignore_cursor_events(bool ignore) override {
    return note(fmt::format("set_ignore_cursor_events {}", ignore));
  }
  Status start_dragging() override { return note("start_dragging"); }
  Status toggle_maximize() override { return note("toggle_maximize"); }
  // Destroys the window, as the real one is destroyed: its label is free
  // again; what was done to it stays on record.
  Status close() override {
    TRY_STATUS(note("close"));
    app_.forget(spec_.label);
    return {};
  }
  Result<bool> is_visible() override {
    std::lock_guard lock(mutex_);
    return visible_;
  }
  Result<bool> has_focus() override {
    std::lock_guard lock(mutex_);
    return focused_;
  }
  Result<double> scale_factor() override { return 1.0; }
  Result<std::optional<Monitor>> current_monitor() override {
    auto all = app_.monitors();
    if (!all || all->empty()) return std::optional<Monitor>{};
    return std::optional<Monitor>{all->front()};
  }
  // One physical pixel per point here.
  Result<PhysicalPosition> outer_position() override {
    std::lock_guard lock(mutex_);
    return PhysicalPosition{static_cast<std::int32_t>(x_), static_cast<std::int32_t>(y_)};
  }
  Result<PhysicalSize> outer_size() override {
    std::lock_guard lock(mutex_);
    return PhysicalSize{static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_)};
  }
  Status set_outer_position(std::int32_t x, std::int32_t y) override {
    {
      std::lock_guard lock(mutex_);
      x_ = x;
      y_ = y;
    }
    return note(fmt::format("set_outer_position {} {}", x, y));
  }
  Status set_outer_size(std::uint32_t width, std::uint32_t height) override {
    {
      std::lock_guard lock(mutex_);
      width_ = width;
      height_ = height;
    }
    return note(fmt::format("set_outer_size {} {}", width, height));
  }
  Result<std::int64_t> native_id() override { return std::int64_t{0}; }
  Status raise() override { return note("raise"); }

 private:
  Status set_visible(bool visible, const char* what) {
    {
      std::lock_guard lock(mutex_);
      visible_ = visible;
    }
    return note(what);
  }
  Status note(std::string operation) {
    app_.record(spec_.label, std::move(operation));
    return {};
  }

  HeadlessApp& app_;
  WindowSpec spec_;
  std::mutex mutex_;
  bool visible_ = false;
  bool focused_ = false;
  double x_ = 0, y_ = 0, width_ = 0, height_ = 0;
};

HeadlessApp::HeadlessApp() {
  monitors_.push_back(Monitor{.name = "headless",
                              .x = 0,
                              .y = 0,
                              .width = 1920,
                              .height = 1080,
                              .work_x = 0,
                              .work_y = 0,
                              .work_width = 1920,
                              .work_height = 1080,
                              .scale_factor = 1.0,
                              .primary = true});
  main_ = std::thread([this] { run_main(); });
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return main_id_ != std::thread::id(); });
}

extern "C" char** environ;

namespace {

// Reaps the finished processes of `pids` and keeps the others.
void reap_finished(std::vector<int>& pids) {
  std::erase_if(pids, [](int pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace

HeadlessApp::~HeadlessApp() {
  std::vector<int> openers;
  {
    std::lock_guard lock(mutex_);
    openers.swap(url_openers_);
  }
  // Give the address openers a bounded time (5 s) to finish, so what they do
  // is done when the app is gone.
  for (int round = 0; round < 500 && !openers.empty(); ++round) {
    reap_finished(openers);
    if (!openers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (main_.joinable()) main_.join();
}

void HeadlessApp::run_main() {
  std::unique_lock lock(mutex_);
  main_id_ = std::this_thread::get_id();
  wake_.notify_all();
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() && stopping_) return;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

bool HeadlessApp::finish_page_load(const std::string& label) {
  std::function<void()> loaded;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return false;
    loaded = found->second->spec().on_loaded;
  }
  if (loaded) on_main(*this, [&] { loaded(); });
  return true;
}

void HeadlessApp::create_windows(const std::vector<WindowSpec>& specs) {
  for (const auto& spec : specs) (void)create_window(spec);
}

Result<Answer> HeadlessApp::invoke(const std::string& window, const std::string& command, Json args,
                                   std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<base::OneShot<Result<Answer>>>();
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) return fail("No command handler is installed.");
  // As the bridge refuses such a page message: copying the arguments to a
  // task recurses once per level.
  if (base::json::nests_deeper_than(args))
    return fail("The arguments could not be read: " + base::json::too_deep() + ".");
  Invocation call{.window = window, .command = command, .args = std::move(args)};
  // The shell calls the handler on the main thread, as the real one does.
  post_main([handler, call = std::move(call), answer]() mutable {
    std::string name = call.command;
    handler(std::move(call),
            Reply(name, [answer](Result<Answer> result) { answer->send(std::move(result)); }));
  });
  auto result = answer->wait_for(timeout);
  if (!result) return fail("The command " + command + " did not answer in time.");
  return std::move(*result);
}

std::vector<EmittedEvent> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void HeadlessApp::set_event_listener(std::function<void(const EmittedEvent&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<std::string> HeadlessApp::operations(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = operations_.find(label);
  return found == operations_.end() ? std::vector<std::string>{} : found->second;
}

void HeadlessApp::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void HeadlessApp::click_tray_item(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = tray_handler_;
  }
  if (handler) on_main(*this, [&] { handler(id); });
}

void HeadlessApp::request_close(const std::string& label) {
  std::function<void(CloseRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = close_handler_;
  }
  CloseRequest request{.label = label};
  if (handler) on_main(*this, [&] { handler(request); });
  if (!request.prevent) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
    operations_[label].push_back("destroyed");
  }
}

void HeadlessApp::forget(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

bool HeadlessApp::compositing() {
  std::lock_guard lock(mutex_);
  return compositing_;
}

void HeadlessApp::set_compositing(bool compositing) {
  std::lock_guard lock(mutex_);
  compositing_ = compositing;
}

std::vector<std::string> HeadlessApp::shortcuts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> chords;
  for (const auto& [chord, action] : shortcuts_) chords.push_back(chord);
  return chords;
}

bool HeadlessApp::press_shortcut(const std::string& chord) {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    auto found = shortcuts_.find(chord);
    if (found == shortcuts_.end()) return false;
    action = found->second;
  }
  // The real shell calls shortcut handlers on the main thread.
  if (action) on_main(*this, [&] { action(); });
  return true;
}

std::shared_ptr<Window> HeadlessApp::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Window>> HeadlessApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> all;
  for (auto& [label, window] : windows_) all.push_back(window);
  return all;
}

Result<std::shared_ptr<Window>> HeadlessApp::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  if (windows_.contains(spec.label))
    return fail("a window labelled " + spec.label + " already exists");
  auto window = std::make_shared<HeadlessWindow>(*this, spec);
  windows_[spec.label] = window;
  operations_[spec.label].push_back("created");
  return std::shared_ptr<Window>(window);
}

Result<std::vector<Monitor>> HeadlessApp::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

void HeadlessApp::emit(std::string_view event, const Json& payload) {
  EmittedEvent emitted{.target = "", .event = std::string(event), .payload = payload};
  std::function<void(const EmittedEvent&)> listener;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(emitted);
    listener = listener_;
  }
  if (listener) listener(emitted);
}

void HeadlessApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  EmittedEvent emitted{
      .target = std::string(label), .event = std::string(event), .payload = payload};
  std::function<void(const EmittedEvent&)> listener;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(emitted);
    listener = listener_;
  }
  if (listener) listener(emitted);
}

void HeadlessApp::post_main(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_all();
}

bool HeadlessApp::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

void HeadlessApp::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}
void HeadlessApp::set_close_handler(std::function<void(CloseRequest&)> handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
}
void HeadlessApp::set_exit_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  exit_handler_ = std::move(handler);
}

Status HeadlessApp::set_tray(const TraySpec& spec,
                             std::function<void(const std::string&)> on_item) {
  std::lock_guard lock(mutex_);
  tray_ = spec;
  tray_handler_ = std::move(on_item);
  return {};
}

Status HeadlessApp::register_shortcut(const std::string& chord, std::function<void()> on_press) {
  std::lock_guard lock(mutex_);
  if (shortcuts_.contains(chord)) return fail("The shortcut " + chord + " is already registered.");
  shortcuts_[chord] = std::move(on_press);
  return {};
}

Status HeadlessApp::unregister_shortcut(const std::string& chord) {
  std::lock_guard lock(mutex_);
  shortcuts_.erase(chord);
  return {};
}

void HeadlessApp::hide_application() { record("app", "hide_application"); }

void HeadlessApp::set_url_handling(UrlHandling handling) {
  std::lock_guard lock(mutex_);
  url_handling_ = handling;
}

Status HeadlessApp::open_url(std::string_view url) {
  std::string address = TRY(openable_address(url));
  std::lock_guard lock(mutex_);
  opened_urls_.push_back(address);
  if (url_handling_ == UrlHandling::kRecordOnly) return {};
  reap_finished(url_openers_);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), address.data(), nullptr};
  pid_t pid = 0;
  int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0)
    return fail(fmt::format("xdg-open could not be started: {}", std::strerror(error)));
  url_openers_.push_back(pid);
  return {};
}

Status HeadlessApp::open_url_and_wait(std::string_view url, std::chrono::milliseconds bound) {
  std::string address = TRY(openable_address(url));
  {
    std::lock_guard lock(mutex_);
    opened_urls_.push_back(address);
    if (url_handling_ == UrlHandling::kRecordOnly) return {};
  }
  return open_with_desktop_and_wait(address, bound);
}

void HeadlessApp::exit(int code) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;
    exit_code_ = code;
    handler = exit_handler_;
  }
  if (handler) handler();
}

void HeadlessApp::record(const std::string& label, std::string operation) {
  std::lock_guard lock(mutex_);
  operations_[label].push_back(std::move(operation));
}

}  // namespace shell
