// A scripted, in-memory desktop for tests: one object plays every desktop
// service. A test sets what the desktop shows (displays, windows, clipboard,
// pointer path) and reads back what the program did to it (keys pressed,
// windows activated, texts pasted). With `set_display(false)` every service
// behaves as with no X server at all. Any thread may use it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace platform::fake {

class Desk final : public Pointer,
                   public Input,
                   public Screen,
                   public WindowList,
                   public Clipboard,
                   public Access,
                   public FrontApp,
                   public std::enable_shared_from_this<Desk> {
 public:
  static std::shared_ptr<Desk> create();
  // A Desktop whose every service is this desk.
  std::shared_ptr<const Desktop> desktop();

  // ---- What the desktop shows. ----
  void set_display(bool present);
  // The pointer stays at the last point of the path once it is used up.
  void set_pointer_path(std::vector<Point> path);
  void set_displays(std::vector<DisplayInfo> displays);
  // Captures fail with the given sentence (or work again with nothing).
  void set_capture_failure(std::optional<std::string> sentence);
  // Watches of the active window are told at once, on the calling thread,
  // when the active window or its title changed.
  void set_windows(std::vector<OnScreen> windows, std::optional<std::int64_t> active);
  // What runs in the windows of a process; unset, a process of this
  // machine that runs nothing worth naming.
  void set_processes(std::int32_t pid, WindowProcesses processes);
  // Another client holds the keyboard (a launcher's panel, a grab).
  void set_keyboard_holder(KeyboardHolder holder);
  void set_clipboard_text(std::optional<std::string> text);
  void set_clipboard_image(std::optional<Image> image);
  void set_clipboard_files(std::vector<std::string> paths);
  // Extra type names offered besides those of the contents above.
  void set_clipboard_extra_types(std::vector<std::string> types);
  void set_primary_text(std::optional<std::string> text);
  // The window that owns PRIMARY (any window when nothing is set).
  void set_primary_owner(std::optional<std::int64_t> window);
  // What the front application puts on the clipboard when it gets the copy
  // chord (Control+C); nothing leaves the clipboard as it is.
  void set_copy_result(std::optional<std::string> text);
  // Or the types it offers instead, with no text (a web view's private
  // pasteboard type).
  void set_copy_types(std::vector<std::string> types);
  // The user puts the pointer at a point (synthetic moves land there too).
  void set_pointer(Point at);
  // Called after every input entry is logged, outside the desk's lock (a
  // test can play the user's reaction to an input there).
  void set_input_hook(std::function<void(const std::string&)> hook);
  // What the front browser and file manager tell through the accessibility
  // bus (nothing: they tell nothing).
  void set_page_address(std::optional<std::string> address);
  void set_folder_shown(std::optional<std::string> folder);
  // Whether the keyboard layout lacks the character keys in `missing`.
  void set_missing_characters(std::u32string missing);
  // What the desktop lets the program do (both, unless set otherwise).
  void set_access(DesktopAccess access);

  // ---- What the program did. ----
  // "press Control", "release c", "type hello", "scroll 1 0" ... in order.
  std::vector<std::string> input_log() const;
  void clear_input_log();
  // Texts inserted by a paste chord (Control+V from the clipboard,
  // Shift+Insert from PRIMARY).
  std::vector<std::string> pasted() const;
  std::vector<std::int64_t> activated() const;
  std::optional<std::string> clipboard_text() const;
  std::optional<std::string> primary_text() const;
  std::optional<Image> clipboard_image() const;
  std::vector<std::string> clipboard_files() const;
  int clipboard_writes() const;
  // The windows the page-address and folder questions were asked about.
  std::vector<std::int64_t> front_app_questions() const;
  // The windows read ahead, and what was to be read of each, in order.
  std::vector<std::pair<std::int64_t, Shown>> read_aheads() const;
  // The windows captures currently leave out.
  std::vector<std::int64_t> left_out() const;
  // How often a keyboard grab was tried to find who holds the keyboard (the
  // scripted holder is told either way).
  int grab_probes() const;

  // ---- The services. ----
  Result<std::unique_ptr<PointerSource>> open_source() override;
  Result<std::unique_ptr<InputSession>> open_session() override;
  Result<std::vector<DisplayInfo>> displays() override;
  Result<Image> capture(const DisplayInfo& display) override;
  void set_left_out(std::vector<std::int64_t> windows) override;
  std::vector<OnScreen> on_screen() override;
  std::optional<OnScreen> active_window() override;
  std::string application_of(std::int32_t pid) override;
  WindowProcesses processes_in(const OnScreen& window) override;
  KeyboardHolder keyboard_holder(GrabProbe probe) override;
  // The active window: the scripted desk keeps no focus apart from it.
  std::optional<OnScreen> keyboard_focus() override;
  Status activate(std::int64_t window) override;
  std::unique_ptr<Watch> watch_active(std::function<void()> changed) override;
  std::optional<std::string> text(Selection selection) override;
  std::optional<Image> image() override;
  std::vector<std::string> files() override;
  std::vector<std::string> types() override;
  Status set_text(Selection selection, const std::string& text) override;
  Status set_image(const Image& image) override;
  Status set_files(const std::vector<std::string>& paths) override;
  Status clear(Selection selection) override;
  bool owned_by(Selection selection, std::int64_t window) override;
  DesktopAccess probe() override;
  void read_ahead(const OnScreen& window, Shown what) override;
  std::optional<std::string> page_address(const OnScreen& window,
                                          std::chrono::milliseconds budget) override;
  std::optional<std::string> folder_shown(const OnScreen& window,
                                          std::chrono::milliseconds budget) override;

  // Input sessions reach the desk through these.
  bool has_key_locked(const Key& key) const;
  Status key_event(const Key& key, Direction direction);
  void log_input(std::string entry);
  void move_pointer_to(Point to);
  std::optional<Point> next_pointer();

 private:
  Desk() = default;

  mutable std::mutex mutex_;
  bool display_ = true;
  std::deque<Point> path_;
  Point pointer_{};
  std::vector<DisplayInfo> displays_{{0, 0, 1920, 1080, 1.0f}};
  std::optional<std::string> capture_failure_;
  std::vector<OnScreen> windows_;
  std::optional<std::int64_t> active_;
  KeyboardHolder holder_;
  std::map<std::int32_t, WindowProcesses> processes_;
  DesktopAccess access_{.synthetic_input = true, .screen_capture = true};
  std::optional<std::string> clipboard_text_;
  std::optional<Image> clipboard_image_;
  std::vector<std::string> clipboard_files_;
  std::vector<std::string> extra_types_;
  std::optional<std::string> primary_text_;
  std::optional<std::string> copy_result_;
  std::vector<std::string> copy_types_;
  std::optional<std::int64_t> primary_owner_;
  std::u32string missing_;
  std::vector<std::string> log_;
  std::vector<std::string> pasted_;
  std::vector<std::int64_t> activated_;
  std::vector<Key> held_;
  int writes_ = 0;
  int grab_probes_ = 0;
  std::vector<std::int64_t> left_out_;
  std::function<void(const std::string&)> input_hook_;
  std::optional<std::string> page_address_;
  std::optional<std::string> folder_shown_;
  std::vector<std::int64_t> front_app_questions_;
  std::vector<std::pair<std::int64_t, Shown>> read_aheads_;
  // Watches of the active window by number.
  std::vector<std::pair<int, std::function<void()>>> watchers_;
  int next_watcher_ = 0;
};

// The text a key shows in the input log ("Control", "c", "F5").
std::string key_name(const Key& key);

}  // namespace platform::fake
