// Shared by the GUI tests of the GTK shell: a probe page that talks to the
// core through the bridge as the front end does, a recorder of the commands
// it calls, a fixture that runs the app on the test's main thread with the
// checks on a second thread, and what the X server knows about our windows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "../support/asset_pack.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/testing.h"

// Xlib last: it defines macros (Status, Bool, None) that would clash above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::gtk::GtkApp;

// The page client a test page carries: the same protocol the front end uses,
// reduced to what the checks need.
constexpr const char* kProbeScript = R"JS(
const bridge = window.__TARVIK__;
const pending = new Map();
const handlers = new Map();
let next = 1;
window.__TARVIK_RECEIVE__ = (message) => {
  if (message.kind === "reply") {
    const waiter = pending.get(message.id);
    pending.delete(message.id);
    if (waiter) message.ok ? waiter.resolve(message.value) : waiter.reject(message.error);
  } else if (message.kind === "event") {
    const handler = handlers.get(message.handler);
    if (handler) handler(message.event);
  }
};
function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    bridge.post(JSON.stringify({ id, cmd, args }));
  });
}
async function listen(event, target, handler) {
  const number = handlers.size + 1;
  handlers.set(number, handler);
  return invoke("plugin:event|listen", { event, target, handler: number });
}
document.addEventListener("securitypolicyviolation", (e) =>
  invoke("probe_violation", { directive: e.violatedDirective }));
(async () => {
  const own = { kind: "Window", label: bridge.label };
  const ping = await listen("probe://ping", own, (record) => invoke("probe_event", { record }));
  await listen("tarvik://focus", own, (record) => invoke("probe_focus", { record }));
  await listen("tarvik://blur", own, (record) => invoke("probe_blur", { record }));
  let refused = "";
  try { await invoke("plugin:window|close", { label: bridge.label }); } catch (error) { refused = error; }
  // An inline script added now would run at once, before the next line.
  const inline = document.createElement("script");
  inline.textContent = "window.__TARVIK__.post(JSON.stringify({id: 901, cmd: 'inline_ran', args: {}}))";
  document.head.appendChild(inline);
  await invoke("probe_ready", { label: bridge.label, subscription: ping, title: document.title, refused });
})();
)JS";

constexpr const char* kProbePage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8" />
<title>Tarvik</title>
<script type="module" crossorigin src="/assets/probe.js"></script>
<script>window.__TARVIK__.post(JSON.stringify({id: 900, cmd: "inline_ran", args: {}}));</script>
</head>
<body><div id="root"></div></body>
</html>
)HTML";

inline shell::AssetTable probe_assets() {
  return shell::AssetTable::from_compressed(
      {{"/index.html", test_support::brotli_pack(kProbePage)},
       {"/assets/probe.js", test_support::brotli_pack(kProbeScript)}},
      {test_support::sha256_source(kProbeScript)}, {{"/index.html", {}}});
}

// Every command the pages call, answered null, and waits on them.
class Recorder {
 public:
  void handle(shell::Invocation call, shell::Reply reply) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
    reply.ok();
  }
  // Waits (bounded) until `count` calls match, and answers them. The bound
  // allows for a page's first load, which starts the web process: tens of
  // seconds on a loaded 2-core machine running the sanitizer build.
  std::vector<shell::Invocation> wait_for(
      const std::function<bool(const shell::Invocation&)>& match, std::size_t count,
      std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mutex_);
    std::vector<shell::Invocation> found;
    changed_.wait_for(lock, timeout, [&] {
      found.clear();
      for (const auto& call : calls_)
        if (match(call)) found.push_back(call);
      return found.size() >= count;
    });
    return found;
  }
  std::vector<shell::Invocation> named(const std::string& command) {
    std::lock_guard lock(mutex_);
    std::vector<shell::Invocation> found;
    for (const auto& call : calls_)
      if (call.command == command) found.push_back(call);
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<shell::Invocation> calls_;
};

inline auto command_is(const std::string& command, const std::string& window = "") {
  return [=](const shell::Invocation& call) {
    return call.command == command && (window.empty() || call.window == window);
  };
}

class GtkAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = GtkApp::create(shell::build_shell_context(probe_assets()));
    ASSERT_TRUE(made) << made.error();
    app_ = std::move(*made);
    app_->set_command_handler([this](shell::Invocation call, shell::Reply reply) {
      recorder_.handle(std::move(call), reply);
    });
  }

  // Runs the app here and `checks` on another thread, which then ends the app.
  void run_checks(const std::function<void()>& checks) {
    std::thread worker;
    int code = app_->run([&]() -> Status {
      worker = std::thread([&] {
        checks();
        app_->exit(0);
      });
      return {};
    });
    if (worker.joinable()) worker.join();
    EXPECT_EQ(code, 0);
  }

  void wait_until_pages_ready() {
    auto ready = recorder_.wait_for(command_is("probe_ready"), 4);
    ASSERT_EQ(ready.size(), 4u) << "not every page called in";
  }

  std::unique_ptr<GtkApp> app_;
  Recorder recorder_;
};

// What the X server knows about one of our windows.
struct XWindowFacts {
  Window id = 0;
  std::string role, title;
  int width = 0, height = 0, depth = 0, x = 0, y = 0;
  bool mapped = false;
  std::vector<std::string> states;
  bool fixed_size = false;  // minimum size equals maximum size
  long decorations = -1;    // from _MOTIF_WM_HINTS, -1 when absent
};

class XServer {
 public:
  XServer() : display_(XOpenDisplay(nullptr)) {}
  ~XServer() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // Our top-level windows by role, in the order the X server knows them.
  std::vector<XWindowFacts> ours() {
    std::vector<XWindowFacts> found;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
      if (cardinal(children[i], "_NET_WM_PID") != static_cast<long>(getpid())) continue;
      std::string role = text(children[i], "WM_WINDOW_ROLE", XA_STRING);
      if (role.empty()) continue;
      found.push_back(facts(children[i], role));
    }
    if (children) XFree(children);
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.id < b.id; });
    return found;
  }
  std::optional<XWindowFacts> find(const std::string& role) {
    for (auto& facts : ours())
      if (facts.role == role) return facts;
    return std::nullopt;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

 public:
  // The number of rectangles in a window's input shape (pointer events land
  // only inside them).
  int input_rectangles(Window window) {
    int count = 0, ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display_, window, ShapeInput, &count, &ordering);
    if (rectangles) XFree(rectangles);
    return count;
  }

 private:
  long cardinal(Window window, const char* name) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(display_, window, atom(name), 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data && items == 1)
      value = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return value;
  }

  std::string text(Window window, const char* name, Atom kind) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(display_, window, atom(name), 0, 1024, False, kind, &type, &format,
                           &items, &after, &data) == Success &&
        data)
      value.assign(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    return value;
  }

  XWindowFacts facts(Window window, const std::string& role) {
    XWindowFacts facts;
    facts.id = window;
    facts.role = role;
    facts.title = text(window, "_NET_WM_NAME", atom("UTF8_STRING"));
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, window, &attributes);
    facts.width = attributes.width;
    facts.height = attributes.height;
    facts.depth = attributes.depth;
    facts.mapped = attributes.map_state == IsViewable;
    Window child;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &facts.x, &facts.y,
                          &child);

    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type,
                           &format, &items, &after, &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < items; ++i) {
        char* name = XGetAtomName(display_, atoms[i]);
        facts.states.emplace_back(name);
        XFree(name);
      }
    }
    if (data) XFree(data);
    data = nullptr;
    Atom motif = atom("_MOTIF_WM_HINTS");
    if (XGetWindowProperty(display_, window, motif, 0, 5, False, motif, &type, &format, &items,
                           &after, &data) == Success &&
        data && items >= 3)
      facts.decorations = reinterpret_cast<long*>(data)[2];
    if (data) XFree(data);

    XSizeHints hints;
    long supplied = 0;
    if (XGetWMNormalHints(display_, window, &hints, &supplied))
      facts.fixed_size = (hints.flags & PMinSize) && (hints.flags & PMaxSize) &&
                         hints.min_width == hints.max_width &&
                         hints.min_height == hints.max_height && hints.min_width == facts.width &&
                         hints.min_height == facts.height;
    return facts;
  }

  Display* display_;
};

// Polls `condition` every 20 ms until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

inline bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace
