#include "platform/fake/desk.h"

#include <fmt/format.h>

#include <algorithm>

namespace platform::fake {
namespace {

class FakeSource final : public PointerSource {
 public:
  explicit FakeSource(std::shared_ptr<Desk> desk) : desk_(std::move(desk)) {}
  std::optional<Point> read() override { return desk_->next_pointer(); }

 private:
  std::shared_ptr<Desk> desk_;
};

class FakeSession final : public InputSession {
 public:
  explicit FakeSession(std::shared_ptr<Desk> desk) : desk_(std::move(desk)) {}
  bool has_key(const Key& key, KeyUse) override { return desk_->has_key_locked(key); }
  Status key(const Key& key, Direction direction) override {
    return desk_->key_event(key, direction);
  }
  Status type_text(std::string_view text) override {
    desk_->log_input("type " + std::string(text));
    return {};
  }
  Status scroll(int vertical, int horizontal) override {
    desk_->log_input(fmt::format("scroll {} {}", vertical, horizontal));
    return {};
  }
  Status move_pointer(Point to) override {
    desk_->move_pointer_to(to);
    desk_->log_input(fmt::format("move {} {}", to.x, to.y));
    return {};
  }
  Status button(MouseButton button, Direction direction) override {
    static const char* kNames[] = {"left", "right", "middle"};
    desk_->log_input(fmt::format("{} {}", direction == Direction::kPress ? "down" : "up",
                                 kNames[static_cast<int>(button)]));
    return {};
  }

 private:
  std::shared_ptr<Desk> desk_;
};

constexpr const char* kNoDisplay = "There is no X display.";

}  // namespace

std::string key_name(const Key& key) {
  if (key.is_character) {
    std::string out;
    char32_t c = key.character;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
    }
    return out;
  }
  static const char* kNames[] = {
      "Control", "Alt", "Shift", "Super", "Return", "Escape", "Tab", "BackSpace", "Delete", "space",
      "Insert",  "Up",  "Down",  "Left",  "Right",  "Home",   "End", "Prior",     "Next"};
  int index = static_cast<int>(key.named);
  if (index < static_cast<int>(NamedKey::kF1)) return kNames[index];
  return fmt::format("F{}", index - static_cast<int>(NamedKey::kF1) + 1);
}

std::shared_ptr<Desk> Desk::create() { return std::shared_ptr<Desk>(new Desk()); }

std::shared_ptr<const Desktop> Desk::desktop() {
  auto self = shared_from_this();
  return std::make_shared<const Desktop>(Desktop{.pointer = self,
                                                 .input = self,
                                                 .screen = self,
                                                 .windows = self,
                                                 .clipboard = self,
                                                 .access = self,
                                                 .front_app = self});
}

void Desk::set_display(bool present) {
  std::lock_guard lock(mutex_);
  display_ = present;
}
void Desk::set_pointer_path(std::vector<Point> path) {
  std::lock_guard lock(mutex_);
  path_.assign(path.begin(), path.end());
}
void Desk::set_displays(std::vector<DisplayInfo> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}
void Desk::set_capture_failure(std::optional<std::string> sentence) {
  std::lock_guard lock(mutex_);
  capture_failure_ = std::move(sentence);
}
void Desk::set_windows(std::vector<OnScreen> windows, std::optional<std::int64_t> active) {
  auto front = [&]() -> std::optional<std::pair<std::int64_t, std::string>> {
    for (const auto& window : windows_)
      if (active_ && window.number == *active_) return std::pair{window.number, window.name};
    return std::nullopt;
  };
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard lock(mutex_);
    auto before = front();
    windows_ = std::move(windows);
    active_ = active;
    auto after = front();
    if (after && after != before)
      for (const auto& [number, changed] : watchers_) tell.push_back(changed);
  }
  for (const auto& changed : tell) changed();
}
void Desk::set_access(DesktopAccess access) {
  std::lock_guard lock(mutex_);
  access_ = access;
}
void Desk::set_keyboard_holder(KeyboardHolder holder) {
  std::lock_guard lock(mutex_);
  holder_ = std::move(holder);
}
void Desk::set_clipboard_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_text_ = std::move(text);
}
void Desk::set_clipboard_image(std::optional<Image> image) {
  std::lock_guard lock(mutex_);
  clipboard_image_ = std::move(image);
}
void Desk::set_clipboard_files(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  clipboard_files_ = std::move(paths);
}
void Desk::set_clipboard_extra_types(std::vector<std::string> types) {
  std::lock_guard lock(mutex_);
  extra_types_ = std::move(types);
}
void Desk::set_primary_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  primary_text_ = std::move(text);
}
void Desk::set_primary_owner(std::optional<std::int64_t> window) {
  std::lock_guard lock(mutex_);
  primary_owner_ = window;
}
void Desk::set_copy_types(std::vector<std::string> types) {
  std::lock_guard lock(mutex_);
  copy_types_ = std::move(types);
}
void Desk::set_copy_result(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  copy_result_ = std::move(text);
}
void Desk::set_missing_characters(std::u32string missing) {
  std::lock_guard lock(mutex_);
  missing_ = std::move(missing);
}

std::vector<std::string> Desk::input_log() const {
  std::lock_guard lock(mutex_);
  return log_;
}
void Desk::clear_input_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}
std::vector<std::string> Desk::pasted() const {
  std::lock_guard lock(mutex_);
  return pasted_;
}
std::vector<std::int64_t> Desk::activated() const {
  std::lock_guard lock(mutex_);
  return activated_;
}
std::optional<std::string> Desk::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_text_;
}
std::optional<std::string> Desk::primary_text() const {
  std::lock_guard lock(mutex_);
  return primary_text_;
}
std::optional<Image> Desk::clipboard_image() const {
  std::lock_guard lock(mutex_);
  return clipboard_image_;
}
std::vector<std::string> Desk::clipboard_files() const {
  std::lock_guard lock(mutex_);
  return clipboard_files_;
}
int Desk::clipboard_writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

Result<std::unique_ptr<PointerSource>> Desk::open_source() {
  std::lock_guard lock(mutex_);
  if (!display_) return fail(kNoDisplay);
  return std::make_unique<FakeSource>(shared_from_this());
}

std::optional<Point> Desk::next_pointer() {
  std::lock_guard lock(mutex_);
  if (!display_) return std::nullopt;
  if (!path_.empty()) {
    pointer_ = path_.front();
    path_.pop_front();
  }
  return pointer_;
}

Result<std::vector<DisplayInfo>> Desk::displays() {
  std::lock_guard lock(mutex_);
  if (!display_) return fail(kNoDisplay);
  return displays_;
}

Result<Image> Desk::capture(const DisplayInfo& display) {
  std::lock_guard lock(mutex_);
  if (!display_) return fail(kNoDisplay);
  if (capture_failure_) return fail(*capture_failure_);
  Image image;
  image.width = static_cast<std::uint32_t>(display.width * display.scale);
  image.height = static_cast<std::uint32_t>(display.height * display.scale);
  image.stride = image.width * 4;
  image.format = PixelFormat::kBgrx;
  image.pixels.assign(static_cast<std::size_t>(image.stride) * image.height, 0x80);
  return image;
}

std::vector<OnScreen> Desk::on_screen() {
  std::lock_guard lock(mutex_);
  if (!display_) return {};
  return windows_;
}

std::optional<OnScreen> Desk::active_window() {
  std::lock_guard lock(mutex_);
  if (!display_ || !active_) return std::nullopt;
  for (const auto& window : windows_)
    if (window.number == *active_) return window;
  return std::nullopt;
}

void Desk::set_processes(std::int32_t pid, WindowProcesses processes) {
  std::lock_guard lock(mutex_);
  processes_[pid] = std::move(processes);
}

WindowProcesses Desk::processes_in(const OnScreen& window) {
  std::lock_guard lock(mutex_);
  if (!display_) return {};
  auto found = processes_.find(window.pid);
  return found != processes_.end() ? found->second
                                   : WindowProcesses{.reach = WindowProcesses::Reach::kRead};
}

KeyboardHolder Desk::keyboard_holder(GrabProbe probe) {
  std::lock_guard lock(mutex_);
  if (!display_) return {};
  if (probe == GrabProbe::kTry) ++grab_probes_;
  return holder_;
}

int Desk::grab_probes() const {
  std::lock_guard lock(mutex_);
  return grab_probes_;
}

std::optional<OnScreen> Desk::keyboard_focus() { return active_window(); }

std::string Desk::application_of(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_)
    if (window.pid == pid) return window.app_class;
  return "";
}

Status Desk::activate(std::int64_t window) {
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard lock(mutex_);
    if (!display_) return fail(kNoDisplay);
    activated_.push_back(window);
    if (active_ != window)
      for (const auto& [number, changed] : watchers_) tell.push_back(changed);
    active_ = window;
  }
  for (const auto& changed : tell) changed();
  return {};
}

namespace {

class FakeWatch final : public Watch {
 public:
  explicit FakeWatch(std::function<void()> forget) : forget_(std::move(forget)) {}
  ~FakeWatch() override { forget_(); }

 private:
  std::function<void()> forget_;
};

}  // namespace

std::unique_ptr<Watch> Desk::watch_active(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  const int number = next_watcher_++;
  watchers_.emplace_back(number, std::move(changed));
  return std::make_unique<FakeWatch>([weak = weak_from_this(), number] {
    if (auto desk = weak.lock()) {
      std::lock_guard lock(desk->mutex_);
      std::erase_if(desk->watchers_, [&](const auto& watcher) { return watcher.first == number; });
    }
  });
}

std::optional<std::string> Desk::text(Selection selection) {
  std::lock_guard lock(mutex_);
  if (!display_) return std::nullopt;
  if (selection == Selection::kPrimary) return primary_text_;
  if (clipboard_text_) return clipboard_text_;
  if (!clipboard_files_.empty()) {
    // File managers offer the paths as text as well.
    std::string joined;
    for (const auto& path : clipboard_files_) joined += (joined.empty() ? "" : "\n") + path;
    return joined;
  }
  return std::nullopt;
}

std::optional<Image> Desk::image() {
  std::lock_guard lock(mutex_);
  if (!display_) return std::nullopt;
  return clipboard_image_;
}

std::vector<std::string> Desk::files() {
  std::lock_guard lock(mutex_);
  if (!display_) return {};
  return clipboard_files_;
}

std::vector<std::string> Desk::types() {
  std::lock_guard lock(mutex_);
  if (!display_) return {};
  std::vector<std::string> names;
  if (clipboard_text_ || !clipboard_files_.empty())
    names.insert(names.end(), {"UTF8_STRING", "TEXT", "STRING"});
  if (clipboard_image_) names.push_back("image/png");
  if (!clipboard_files_.empty()) names.push_back("text/uri-list");
  names.insert(names.end(), extra_types_.begin(), extra_types_.end());
  if (!names.empty()) names.insert(names.begin(), "TARGETS");
  return names;
}

Status Desk::set_text(Selection selection, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!display_) return fail(kNoDisplay);
  ++writes_;
  if (selection == Selection::kPrimary) {
    primary_text_ = text;
    return {};
  }
  clipboard_text_ = text;
  clipboard_image_.reset();
  clipboard_files_.clear();
  extra_types_.clear();
  return {};
}

Status Desk::set_image(const Image& image) {
  std::lock_guard lock(mutex_);
  if (!display_) return fail(kNoDisplay);
  ++writes_;
  clipboard_text_.reset();
  clipboard_image_ = image;
  clipboard_files_.clear();
  extra_types_.clear();
  return {};
}

Status Desk::set_files(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  if (!display_) return fail(kNoDisplay);
  ++writes_;
  clipboard_text_.reset();
  clipboard_image_.reset();
  clipboard_files_ = paths;
  extra_types_.clear();
  return {};
}

Status Desk::clear(Selection selection) {
  std::lock_guard lock(mutex_);
  if (!display_) return fail(kNoDisplay);
  ++writes_;
  if (selection == Selection::kPrimary) {
    primary_text_.reset();
    return {};
  }
  clipboard_text_.reset();
  clipboard_image_.reset();
  clipboard_files_.clear();
  extra_types_.clear();
  return {};
}

bool Desk::owned_by(Selection selection, std::int64_t window) {
  std::lock_guard lock(mutex_);
  if (!display_ || selection != Selection::kPrimary) return false;
  return !primary_owner_ || *primary_owner_ == window;
}

DesktopAccess Desk::probe() {
  std::lock_guard lock(mutex_);
  if (!display_) return {};
  return access_;
}

Result<std::unique_ptr<InputSession>> Desk::open_session() {
  std::lock_guard lock(mutex_);
  if (!display_) return fail(kNoDisplay);
  return std::make_unique<FakeSession>(shared_from_this());
}

bool Desk::has_key_locked(const Key& key) const {
  std::lock_guard lock(mutex_);
  return !key.is_character || missing_.find(key.character) == std::u32string::npos;
}

Status Desk::key_event(const Key& key, Direction direction) {
  std::lock_guard lock(mutex_);
  if (key.is_character && missing_.find(key.character) != std::u32string::npos)
    return fail("That key is not on this keyboard.");
  log_.push_back(std::string(direction == Direction::kPress ? "press " : "release ") +
                 key_name(key));
  auto held = [&](NamedKey named) {
    return std::find(held_.begin(), held_.end(), Key::of(named)) != held_.end();
  };
  if (direction == Direction::kRelease) {
    std::erase(held_, key);
    return {};
  }
  // The front application's answer to the copy and paste chords.
  if (key == Key::of_character(U'c') && held(NamedKey::kControl) && copy_result_) {
    clipboard_text_ = copy_result_;
    clipboard_image_.reset();
    clipboard_files_.clear();
  } else if (key == Key::of_character(U'c') && held(NamedKey::kControl) && !copy_types_.empty()) {
    clipboard_text_.reset();
    clipboard_image_.reset();
    clipboard_files_.clear();
    extra_types_ = copy_types_;
  }
  if (key == Key::of_character(U'v') && held(NamedKey::kControl) && clipboard_text_)
    pasted_.push_back(*clipboard_text_);
  if (key == Key::of(NamedKey::kInsert) && held(NamedKey::kShift) && primary_text_)
    pasted_.push_back(*primary_text_);
  held_.push_back(key);
  return {};
}

void Desk::log_input(std::string entry) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(entry);
    hook = input_hook_;
  }
  if (hook) hook(entry);
}

void Desk::move_pointer_to(Point to) {
  std::lock_guard lock(mutex_);
  path_.clear();
  pointer_ = to;
}

void Desk::set_pointer(Point at) { move_pointer_to(at); }

void Desk::set_input_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  input_hook_ = std::move(hook);
}

void Desk::set_left_out(std::vector<std::int64_t> windows) {
  std::lock_guard lock(mutex_);
  left_out_ = std::move(windows);
}

std::vector<std::int64_t> Desk::left_out() const {
  std::lock_guard lock(mutex_);
  return left_out_;
}

void Desk::set_page_address(std::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  page_address_ = std::move(address);
}
void Desk::set_folder_shown(std::optional<std::string> folder) {
  std::lock_guard lock(mutex_);
  folder_shown_ = std::move(folder);
}
std::vector<std::int64_t> Desk::front_app_questions() const {
  std::lock_guard lock(mutex_);
  return front_app_questions_;
}
std::vector<std::pair<std::int64_t, Shown>> Desk::read_aheads() const {
  std::lock_guard lock(mutex_);
  return read_aheads_;
}
void Desk::read_ahead(const OnScreen& window, Shown what) {
  std::lock_guard lock(mutex_);
  read_aheads_.emplace_back(window.number, what);
}
std::optional<std::string> Desk::page_address(const OnScreen& window, std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  front_app_questions_.push_back(window.number);
  return display_ ? page_address_ : std::nullopt;
}
std::optional<std::string> Desk::folder_shown(const OnScreen& window, std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  front_app_questions_.push_back(window.number);
  return display_ ? folder_shown_ : std::nullopt;
}

}  // namespace platform::fake
