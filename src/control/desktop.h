// The desk layer of Act mode on the installed desktop layer (X11 or the
// fake): `Desktop`, the engine's Desk (pointer motion and buttons through
// XTest, keys and text, the wheel, the window under a point, captures that
// leave our own windows out), and the free functions the shake already uses:
// the front target (the window that has the keyboard), the application
// identifier of a process, and a fresh input object for one input job. Any
// thread may call these.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.h"
#include "control/engine.h"
#include "control/safety.h"
#include "platform/input.h"
#include "platform/pointer.h"
#include "platform/types.h"
#include "platform/window_list.h"

namespace control::desktop::imp {

// The front target: a visible launcher panel first, else the window of
// another client that holds the keyboard (an override-redirect panel with
// the focus, or a grab), else the active window when it is an ordinary one,
// else the first ordinary window of the front application, else that
// application with number −pid. The empty window (number 0) when nothing
// is in front or the holder of a grab cannot be told. With kLookOnly no
// grab is tried, so another client's grab goes unseen. Never fails.
safety::Window front(platform::GrabProbe probe = platform::GrabProbe::kTry);

// A window's description: class by its application, title, number, own,
// and what runs in it.
safety::Window describe(const platform::OnScreen& entry);

// The application identifier of a process ("" when unknown).
std::string bundle_of(std::int32_t pid);

// A visible launcher panel (a window above layer 0, wider than 200 and taller
// than 40 points, not transparent, of a known launcher).
bool is_search_panel(const platform::OnScreen& entry);

// A new input object with default settings, or the input layer's sentence.
Result<std::unique_ptr<platform::InputSession>> input_backend();

class Desktop final : public engine::Desk {
 public:
  // Every point in and out is in physical pixels of the whole desktop, the
  // X server's own units (XTest, XQueryPointer and window geometry speak
  // them whatever GTK's scale factor is), so the desk never converts.
  Desktop();
  ~Desktop() override;

  Status set_cursor(std::int32_t x, std::int32_t y) override;
  Status keys(const safety::Chord& chord) override;
  void focus(const safety::Window& window) override;
  Status button(engine::Button button, engine::Press press) override;
  std::optional<platform::Point> pointer() override;
  platform::Point cursor() override;
  Result<platform::Image> capture(const engine::Monitor& monitor) override;
  safety::Window window_at(std::int32_t x, std::int32_t y) override;
  Status text(std::string_view text) override;
  Status scroll(std::int32_t vertical, std::int32_t horizontal) override;
  safety::Window front() override;
  safety::Window front_as_seen() override;

  // The effects layer's window: window_at looks through it.
  void set_hud(std::int64_t window) { hud_.store(window); }
  // Our own windows (control bar, effects layer): every capture leaves them
  // out until the desk is dropped.
  void leave_out(std::vector<std::int64_t> windows);

 private:
  Status pointer_job(const std::function<Status(platform::InputSession&)>& job);

  bool left_out_any_ = false;
  std::atomic<std::int64_t> hud_{0};
  std::mutex held_mutex_;
  std::optional<engine::Button> held_;
  // One input session and pointer source for the pointer's many small
  // steps; keys, text and wheel take a fresh session each.
  std::mutex pointer_mutex_;
  std::unique_ptr<platform::InputSession> pointer_input_;
  std::unique_ptr<platform::PointerSource> pointer_source_;
  // The last position read: where `cursor` puts a pointer that cannot be
  // read now.
  platform::Point last_pointer_{};
};

}  // namespace control::desktop::imp
