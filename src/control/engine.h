// The action engine of an Act-mode task: every screen tool call (a
// screenshot, a question to the user, or one action on the desktop) passes
// its gates (the task runs, a screenshot was taken since the last pause, the
// point is on the screenshot, the target is not Tarvik itself, risky steps
// are asked about, budgets), is performed with visible effects and a
// human-like pointer glide, and is answered with a fresh screenshot.
// Refusals and failures are answers too, never errors of the call.
//
// One engine per task, shared by the task's driver (one call at a time) and
// its pointer watcher (`watch_user`). `call` blocks the calling worker
// thread; never call it on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/actions.h"
#include "control/clock.h"
#include "control/safety.h"
#include "control/state.h"
#include "platform/types.h"

namespace control::engine {

// The program's own furniture on screen during a task.
class Stage {
 public:
  virtual ~Stage() = default;
  // A visual effect ("aim", "click", "scroll", "type", "key") at a point in
  // physical pixels.
  virtual void effect(std::string_view kind, std::int32_t x, std::int32_t y) = 0;
  // Moves the control bar out of the way when the point lies under it (or
  // near it); true when it moved.
  virtual bool keep_clear(std::int32_t x, std::int32_t y) = 0;
};

enum class Press { Press, Release, Click };

// Operating-system access, in physical pixels of the whole desktop. A
// failure is a finished sentence.
class Desk {
 public:
  virtual ~Desk() = default;
  // Moves the pointer (a drag while a button is held).
  virtual Status set_cursor(std::int32_t x, std::int32_t y) = 0;
  // Presses the chord: modifiers down in order, the key, modifiers up.
  virtual Status keys(const safety::Chord& chord) = 0;
  // Brings the window's application forward.
  virtual void focus(const safety::Window& window) = 0;
  virtual Status button(Button button, Press press) = 0;
  // The pointer as read now; nothing when it cannot be read.
  virtual std::optional<platform::Point> pointer() = 0;
  // The pointer; where it was last seen when it cannot be read now, (0, 0)
  // before it was ever read.
  virtual platform::Point cursor() = 0;
  // The display holding the monitor's centre, our own windows left out.
  virtual Result<platform::Image> capture(const Monitor& monitor) = 0;
  // The window under the point; the empty window when none.
  virtual safety::Window window_at(std::int32_t x, std::int32_t y) = 0;
  virtual Status text(std::string_view text) = 0;
  // Wheel notches, positive down and right.
  virtual Status scroll(std::int32_t vertical, std::int32_t horizontal) = 0;
  // The window that has the keyboard.
  virtual safety::Window front() = 0;
  // The same, as far as it can be seen without trying a keyboard grab (a
  // grab of ours makes the window in front lose and regain the keyboard):
  // for the checks between the pieces of one action.
  virtual safety::Window front_as_seen() { return front(); }
};

// What a glide or an action came to.
enum class Outcome { Done, Interrupted };

class Engine {
 public:
  Engine(std::shared_ptr<state::Control> control, Monitor monitor, std::shared_ptr<Desk> desk,
         std::shared_ptr<Stage> stage);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one screen tool call ("screenshot", "ask_user", "click", "move",
  // "drag", "scroll", "type", "key", "wait") and answers its MCP content.
  Reply call(std::string_view name, const nlohmann::json& args);

  // Called by the task's pointer watcher every 33 ms: pauses the task when
  // the user moved the mouse while it runs. Quick; never blocks.
  void watch_user();

  const Monitor& monitor() const { return monitor_; }
  const std::shared_ptr<state::Control>& control() const { return control_; }

 private:
  Reply look(std::uint64_t epoch, std::string_view note);
  Result<Outcome> glide(std::int32_t x, std::int32_t y, std::uint64_t epoch);
  Result<Outcome> perform(const Action& action, const std::vector<platform::Point>& points,
                          std::uint64_t epoch);
  bool check(std::uint64_t epoch) const;
  // Whether the pointer is away from where it was last put or seen.
  bool drifted();
  // The user took the pointer: the task pauses, and the log says where the
  // pointer was and went, which tells a real move from a bad reading.
  void taken_back();
  // The answer to a call once the task is over: `kEnded` when it ended by
  // itself, else `kStopped`.
  std::string over() const;
  void remember(platform::Point point);
  Reply act(std::string_view name, const nlohmann::json& args, const std::string& purpose);
  void sleep(std::chrono::milliseconds duration);

  std::shared_ptr<state::Control> control_;
  Monitor monitor_;
  std::shared_ptr<Desk> desk_;
  std::shared_ptr<Stage> stage_;
  std::shared_ptr<Clock> clock_;
  std::mutex last_shot_mutex_;
  std::optional<std::uint64_t> last_shot_;
  std::mutex pointer_mutex_;
  // Where the pointer was last put or seen; nothing until it was first
  // read, and a first reading is never a move.
  std::optional<platform::Point> pointer_;
  std::atomic<bool> gliding_{false};
  // Glides begun so far: the watcher compares it before and after reading
  // the pointer, so a glide that began meanwhile is never taken for the user.
  std::atomic<std::uint64_t> glides_{0};
};

// The sentence every call answers once the task was stopped: by the user,
// by one of its limits, or by the program closing.
inline constexpr std::string_view kStopped =
    "The user stopped the task. Do nothing more; reply with what was done.";
// The sentence every call answers once the task has ended by itself: the
// agent's turn is over (done, or failed). Nobody stopped it.
inline constexpr std::string_view kEnded = "The task has ended. Do nothing more.";

// JPEG of an image scaled to width by height (triangle filter), quality 80,
// in standard base64; nothing when it cannot be encoded.
std::optional<std::string> encode_for_model(const platform::Image& image, std::uint32_t width,
                                            std::uint32_t height);

}  // namespace control::engine
