// The UI tools: bring a window forward, click, scroll, type, press keys,
// drag and paste, through the desktop layer (XTest). Key chords and the
// paste run on the main thread like every other chord of the program;
// typing, the wheel and the pointer open their own input session on the
// calling thread, so a long text never holds the interface. Amounts come
// from the one table of desk limits; coordinates from the screenshot the
// model saw, mapped back to the desktop and refused outside it. A tool
// that did nothing (no window matched, nothing to type or paste) fails.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "base/pool.h"
#include "base/sync.h"
#include "platform/desktop.h"
#include "providers/text.h"
#include "sensing/clipboard.h"
#include "sensing/clipboard_keep.h"
#include "sensing/desk_limits.h"
#include "sensing/keys.h"
#include "tools/args.h"
#include "tools/groups.h"
#include "tools/result_keys.h"

namespace tools::ui {
namespace {

using base::json::Json;
using namespace std::chrono_literals;

// Time for the window to take the focus, and for the target to be ready
// after the overlay went away.
constexpr auto kAfterFocus = 350ms;
constexpr auto kBeforeInput = 200ms;
// Drag: the press after reaching the start, then 30 steps of 20 ms.
constexpr auto kBeforePress = 80ms;
constexpr int kDragSteps = 30;
constexpr auto kDragStep = 20ms;
// Paste: time for the clipboard to be served, then for the application to
// read it before the user's clipboard comes back.
constexpr auto kBeforePaste = 600ms;
constexpr auto kBeforePutBack = 300ms;
// No clipboard step may hold the turn longer than this.
constexpr auto kStepLimit = 15s;

// A coordinate as the model gave it, in 64 bits: anything outside the
// screenshot is refused by `screen::to_desktop`, never wrapped into it.
std::int64_t coordinate(const Json& arguments, const char* key) {
  return args::integer(arguments, key).value_or(0);
}

platform::MouseButton button_of(std::string_view text) {
  if (text == "right") return platform::MouseButton::kRight;
  if (text == "middle") return platform::MouseButton::kMiddle;
  return platform::MouseButton::kLeft;
}

// Runs `work` on the blocking pool and waits at most kStepLimit for it.
template <class F>
auto on_blocking_pool(F work) -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto done = std::make_shared<base::OneShot<R>>();
  if (!base::spawn_blocking([done, work = std::move(work)]() mutable { done->send(work()); }))
    return std::nullopt;
  return done->wait_for(kStepLimit);
}

bool contains_folded(const std::string& haystack, const std::string& lowered_needle) {
  return providers::text::lower(haystack).find(lowered_needle) != std::string::npos;
}

}  // namespace

ToolResult focus_window(const Json& arguments) {
  const std::string title = args::text(arguments, "title").value_or("");
  if (title.empty()) return fail("title must be non-empty");
  const std::string needle = providers::text::lower(title);
  auto windows = platform::current()->windows;
  std::optional<platform::OnScreen> found;
  for (const auto& window : windows->on_screen()) {
    if (contains_folded(window.name, needle) || contains_folded(window.app_class, needle) ||
        contains_folded(window.app_instance, needle) || contains_folded(window.owner, needle)) {
      found = window;
      break;
    }
  }
  // Reported as done, a focus that did not happen sends the model's next
  // keys to whatever is in front.
  if (!found)
    return fail(fmt::format("No window matches \"{}\", so no window was brought forward.", title));
  if (auto activated = windows->activate(found->number); !activated)
    return fail(fmt::format("The window \"{}\" could not be brought forward: {}", found->name,
                            activated.error()));
  std::this_thread::sleep_for(kAfterFocus);
  // A window manager that ignored the request leaves another window in
  // front (a dialog of the same program in front of it counts as it).
  if (auto active = windows->active_window();
      active && active->number != found->number && !(active->pid != 0 && active->pid == found->pid))
    return fail(fmt::format("The window \"{}\" did not come forward; \"{}\" is still in front.",
                            found->name, active->name));
  return Json{{"focused", title}};
}

ToolResult click_at(const Json& arguments) {
  const std::int64_t x = coordinate(arguments, "x"), y = coordinate(arguments, "y");
  const std::string button = args::text(arguments, "button").value_or("left");
  const platform::Point at = TRY(screen::to_desktop(x, y));
  std::this_thread::sleep_for(kBeforeInput);
  auto session = TRY(platform::current()->input->open_session());
  TRY_STATUS(session->move_pointer(at));
  TRY_STATUS(session->button(button_of(button), platform::Direction::kPress));
  TRY_STATUS(session->button(button_of(button), platform::Direction::kRelease));
  return Json{{"clicked", {{"x", x}, {"y", y}, {"button", button}}}};
}

// Desk work runs on the calling worker thread, as Act mode's does: the
// interface never waits for a wheel or a text, and both are bounded by
// the one table of what a model may ask of the desk.
ToolResult scroll(::shell::App&, const Json& arguments) {
  const std::string direction = args::text(arguments, "direction").value_or("down");
  const auto given = arguments.is_object() ? arguments.find("amount") : arguments.end();
  const std::int32_t amount =
      desk_limits::amount(desk_limits::kScrollNotches, given != arguments.end() ? *given : Json());
  // Notches as the desktop layer counts them: positive is down and right.
  int vertical = 0, horizontal = 0;
  if (direction == "up")
    vertical = -amount;
  else if (direction == "left")
    horizontal = -amount;
  else if (direction == "right")
    horizontal = amount;
  else
    vertical = amount;
  TRY_STATUS(keys::scroll(vertical, horizontal));
  return Json{{"scrolled", direction}, {"amount", amount}};
}

ToolResult type_text(::shell::App&, const Json& arguments) {
  const std::string text = args::text(arguments, "text").value_or("");
  if (text.empty()) return fail("There is no text to type, so nothing was typed.");
  TRY_STATUS(desk_limits::typing_allowed(text));
  std::this_thread::sleep_for(kBeforeInput);
  TRY_STATUS(keys::type_text(text));
  return Json{{result_keys::kTyped, text.size()}};
}

ToolResult press_key(::shell::App& app, const Json& arguments) {
  const std::string key = args::text(arguments, "key").value_or("");
  const std::vector<std::string> modifiers = args::text_list(arguments, "modifiers");
  std::this_thread::sleep_for(kBeforeInput);
  TRY_STATUS(
      keys::on_main_thread(app, [&key, &modifiers] { return keys::press_key(modifiers, key); }));
  return Json{{"pressed", key}, {"modifiers", modifiers}};
}

ToolResult drag_mouse(const Json& arguments) {
  const std::int64_t from_x = coordinate(arguments, "from_x"),
                     from_y = coordinate(arguments, "from_y");
  const std::int64_t to_x = coordinate(arguments, "to_x"), to_y = coordinate(arguments, "to_y");
  const auto button = button_of(args::text(arguments, "button").value_or("left"));
  const platform::Point start = TRY(screen::to_desktop(from_x, from_y));
  const platform::Point end = TRY(screen::to_desktop(to_x, to_y));
  std::this_thread::sleep_for(kBeforeInput);

  auto session = TRY(platform::current()->input->open_session());
  TRY_STATUS(session->move_pointer(start));
  std::this_thread::sleep_for(kBeforePress);
  TRY_STATUS(session->button(button, platform::Direction::kPress));
  auto step_to = [](std::int32_t from, std::int32_t to, int step) {
    const float fraction = static_cast<float>(step) / static_cast<float>(kDragSteps);
    const float difference = static_cast<float>(static_cast<std::int32_t>(
        static_cast<std::uint32_t>(to) - static_cast<std::uint32_t>(from)));
    const float value = fraction * difference + static_cast<float>(from);
    return static_cast<std::int32_t>(std::clamp(std::trunc(value), -2147483648.0f, 2147483520.0f));
  };
  for (int step = 1; step <= kDragSteps; ++step) {
    platform::Point at{step_to(start.x, end.x, step), step_to(start.y, end.y, step)};
    if (auto moved = session->move_pointer(at); !moved) {
      // A button left down would drag whatever the user touches next.
      (void)session->button(button, platform::Direction::kRelease);
      return fail(moved.error());
    }
    std::this_thread::sleep_for(kDragStep);
  }
  TRY_STATUS(session->button(button, platform::Direction::kRelease));
  return Json{
      {"dragged", {{"from", {{"x", from_x}, {"y", from_y}}}, {"to", {{"x", to_x}, {"y", to_y}}}}}};
}

ToolResult insert_at_cursor(::shell::App& app, const Json& arguments) {
  using platform::Selection;
  const std::string text = args::text(arguments, "text").value_or("");
  if (text.empty()) return fail("There is no text to insert, so nothing was pasted.");
  // Terminal emulators paste PRIMARY with Shift+Insert: there the text goes
  // on both selections and both are put back.
  bool terminal = false;
  if (auto active = platform::current()->windows->active_window())
    terminal = context::is_terminal(*active);

  struct Snapshot {
    clipboard_keep::Kept clipboard;
    clipboard_keep::Kept primary;
  };
  auto kept = on_blocking_pool([terminal] {
    Snapshot snapshot;
    snapshot.clipboard = clipboard_keep::keep(Selection::kClipboard);
    if (terminal) snapshot.primary = clipboard_keep::keep(Selection::kPrimary);
    return snapshot;
  });
  if (!kept) return fail("The clipboard could not be read in time, so nothing was pasted.");
  // Shared with the pool's work, which may outlive a step that timed out.
  auto snapshot = std::make_shared<Snapshot>(std::move(*kept));
  auto put_back = [snapshot, terminal] {
    return on_blocking_pool([snapshot, terminal] {
      clipboard_keep::put_back(snapshot->clipboard, Selection::kClipboard);
      if (terminal) clipboard_keep::put_back(snapshot->primary, Selection::kPrimary);
      return true;
    });
  };

  auto written = on_blocking_pool([text, terminal]() -> Status {
    auto clipboard = platform::current()->clipboard;
    TRY_STATUS(clipboard->set_text(Selection::kClipboard, text));
    if (terminal) TRY_STATUS(clipboard->set_text(Selection::kPrimary, text));
    return {};
  });
  if (!written || !*written) {
    // Pasting now would insert whatever the clipboard holds, perhaps a
    // password the user copied.
    put_back();
    return fail("The text could not be put on the clipboard, so nothing was pasted.");
  }
  std::this_thread::sleep_for(kBeforePaste);

  auto pasted = on_blocking_pool([&app, terminal] {
    return keys::paste(app,
                       terminal ? keys::PasteChord::kShiftInsert : keys::PasteChord::kControlV);
  });
  if (!pasted) return fail("The paste took too long and was stopped.");
  // The text stays on the clipboard, so the user can still paste it by hand.
  if (!*pasted) return fail(pasted->error());
  std::this_thread::sleep_for(kBeforePutBack);
  put_back();
  return Json{{result_keys::kInserted, text.size()}, {result_keys::kSuccess, true}};
}

}  // namespace tools::ui
