// The GTK shell with real WebKitGTK views under the test X server: the
// windows as the X server sees them, a page calling commands and receiving
// events through the bridge, the page policy refusing inline script, and
// outside pages being unable to reach the core. The app runs on the test's
// main thread; the checks run on a second thread and end the app.
#include "shell/gtk/gtk_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "../support/asset_pack.h"
#include "shell/gtk/testing.h"

// Xlib last: it defines macros (Status, Bool, None) that would clash above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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

shell::AssetTable probe_assets() {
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
  // Waits (bounded) until `count` calls match, and answers them.
  std::vector<shell::Invocation> wait_for(const std::function<bool(const shell::Invocation&)>& match,
                                          std::size_t count, std::chrono::milliseconds timeout = 20s) {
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

auto command_is(const std::string& command, const std::string& window = "") {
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
    app_->set_command_handler(
        [this](shell::Invocation call, shell::Reply reply) { recorder_.handle(std::move(call), reply); });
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

  long cardinal(Window window, const char* name) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(display_, window, atom(name), 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) == Success &&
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
    if (XGetWindowProperty(display_, window, atom(name), 0, 1024, False, kind, &type, &format, &items,
                           &after, &data) == Success &&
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
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &facts.x, &facts.y, &child);

    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format,
                           &items, &after, &data) == Success &&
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
    if (XGetWindowProperty(display_, window, motif, 0, 5, False, motif, &type, &format, &items, &after,
                           &data) == Success &&
        data && items >= 3)
      facts.decorations = reinterpret_cast<long*>(data)[2];
    if (data) XFree(data);

    XSizeHints hints;
    long supplied = 0;
    if (XGetWMNormalHints(display_, window, &hints, &supplied))
      facts.fixed_size = (hints.flags & PMinSize) && (hints.flags & PMaxSize) &&
                         hints.min_width == hints.max_width && hints.min_height == hints.max_height &&
                         hints.min_width == facts.width && hints.min_height == facts.height;
    return facts;
  }

  Display* display_;
};

// Polls `condition` every 20 ms until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(GtkAppTest, TheFourWindowsExistHiddenInOrderWithTheirTitlesSizesAndHints) {
  struct Expected {
    const char* label;
    const char* title;
    int width, height;
    bool transparent, skip_taskbar, above, centred;
  };
  const Expected expected[] = {
      {"main", "Tarvik", 1, 1, false, true, false, false},
      {"overlay", "Tarvik", 440, 152, true, true, true, false},
      {"welcome", "Welcome to Tarvik", 820, 540, true, false, false, true},
      {"settings", "Tarvik \u2014 Settings", 700, 600, true, false, false, true},
  };
  run_checks([&] {
    XServer x;
    ASSERT_TRUE(x.open());
    auto windows = x.ours();
    ASSERT_EQ(windows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      const Expected& want = expected[i];
      const XWindowFacts& got = windows[i];  // X ids grow in creation order
      SCOPED_TRACE(want.label);
      EXPECT_EQ(got.role, want.label);
      EXPECT_EQ(got.title, want.title);
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.height, want.height);
      EXPECT_EQ(got.depth, want.transparent ? 32 : 24);
      EXPECT_FALSE(got.mapped);
      EXPECT_EQ(*app_->window(want.label)->is_visible(), false);
    }
    // The window manager's hints are written when a window is first shown.
    for (const Expected& want : expected) {
      SCOPED_TRACE(want.label);
      auto window = app_->window(want.label);
      ASSERT_TRUE(window->show());
      std::optional<XWindowFacts> got;
      ASSERT_TRUE(eventually([&] { return (got = x.find(want.label)) && got->mapped; }));
      EXPECT_EQ(has(got->states, "_NET_WM_STATE_SKIP_TASKBAR"), want.skip_taskbar);
      EXPECT_EQ(has(got->states, "_NET_WM_STATE_SKIP_PAGER"), want.skip_taskbar);
      EXPECT_EQ(has(got->states, "_NET_WM_STATE_ABOVE"), want.above);
      EXPECT_EQ(got->decorations, 0) << "frameless";
      EXPECT_TRUE(got->fixed_size) << "not resizable";
      if (want.centred) {
        EXPECT_NEAR(got->x, (1920 - want.width) / 2, 1);
        EXPECT_NEAR(got->y, (1080 - want.height) / 2, 1);
      }
      ASSERT_TRUE(window->hide());
      EXPECT_TRUE(eventually([&] { return !x.find(want.label)->mapped; }));
    }
  });
}

TEST_F(GtkAppTest, APageCallsCommandsAndReceivesEventsAddressedToItsWindow) {
  run_checks([&] {
    wait_until_pages_ready();
    std::map<std::string, Json> ready;
    for (const auto& call : recorder_.named("probe_ready")) ready[call.window] = call.args;
    for (const char* label : {"main", "overlay", "welcome", "settings"}) {
      SCOPED_TRACE(label);
      ASSERT_TRUE(ready.contains(label));
      // The page learnt its own label and the call came from that window.
      EXPECT_EQ(ready[label]["label"], label);
      EXPECT_EQ(ready[label]["title"], "Tarvik");
      // A plug-in command outside the table was refused with a sentence naming it.
      EXPECT_NE(ready[label]["refused"].get<std::string>().find("plugin:window|close"), std::string::npos);
    }

    app_->emit_to("settings", "probe://ping", Json{{"n", 1}});
    auto events = recorder_.wait_for(command_is("probe_event"), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].window, "settings");
    EXPECT_EQ(events[0].args["record"],
              (Json{{"event", "probe://ping"}, {"id", ready["settings"]["subscription"]}, {"payload", {{"n", 1}}}}));

    // To every window: each page's own-window subscription receives it, in order.
    for (int n = 2; n <= 4; ++n) app_->emit("probe://ping", Json{{"n", n}});
    events = recorder_.wait_for(command_is("probe_event"), 1 + 4 * 3);
    ASSERT_EQ(events.size(), 13u);
    std::map<std::string, std::vector<int>> received;
    for (const auto& event : events) received[event.window].push_back(event.args["record"]["payload"]["n"]);
    EXPECT_EQ(received["overlay"], (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(received["settings"], (std::vector<int>{1, 2, 3, 4}));
  });
}

TEST_F(GtkAppTest, ThePagePolicyRefusesInlineScript) {
  run_checks([&] {
    wait_until_pages_ready();
    // The module script ran (it called in), the inline ones did not.
    EXPECT_TRUE(recorder_.named("inline_ran").empty());
    auto violations = recorder_.wait_for(command_is("probe_violation"), 4);
    ASSERT_GE(violations.size(), 4u);
    EXPECT_TRUE(violations[0].args["directive"].get<std::string>().starts_with("script-src"));
  });
}

TEST_F(GtkAppTest, AnOutsidePageCannotReachTheCoreAndPagesCannotNavigateAway) {
  namespace testing = shell::gtk::testing;
  run_checks([&] {
    wait_until_pages_ready();
    const std::string post =
        "window.webkit.messageHandlers.tarvik.postMessage("
        "JSON.stringify({id: 1, cmd: 'probe_outside', args: {}})); 'posted'";

    // A page of the application can post; its message arrives.
    ASSERT_EQ(testing::evaluate(*app_, "welcome", post).value_or("?"), "\"posted\"");
    EXPECT_EQ(recorder_.wait_for(command_is("probe_outside", "welcome"), 1).size(), 1u);

    // The same message from an outside page is dropped, and that page never
    // got the globals. The script's answer comes back after the message was
    // handled, so nothing can still be on its way.
    ASSERT_TRUE(testing::load_foreign_page(*app_, "overlay", "<p>outside</p>", "http://127.0.0.1:8089/"));
    ASSERT_TRUE(eventually(
        [&] { return testing::evaluate(*app_, "overlay", "location.href").value_or("") == "\"http://127.0.0.1:8089/\""; }));
    EXPECT_EQ(testing::evaluate(*app_, "overlay", "typeof window.__TARVIK__").value_or("?"), "\"undefined\"");
    ASSERT_EQ(testing::evaluate(*app_, "overlay", post).value_or("?"), "\"posted\"");
    EXPECT_TRUE(recorder_.wait_for(command_is("probe_outside", "overlay"), 1, 300ms).empty());

    // A page cannot leave the application's pages nor open a window.
    ASSERT_TRUE(testing::evaluate(*app_, "settings", "location.href = 'http://127.0.0.1:8089/away'; 1"));
    EXPECT_EQ(testing::evaluate(*app_, "settings", "String(window.open('http://127.0.0.1:8089/'))").value_or("?"),
              "\"null\"");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(testing::evaluate(*app_, "settings", "location.href").value_or("?"),
              "\"tarvik://localhost/index.html\"");
    EXPECT_EQ(app_->windows().size(), 4u);
  });
}

TEST_F(GtkAppTest, FocusReachesTheFocusedWindowsPageOnly) {
  run_checks([&] {
    wait_until_pages_ready();
    auto overlay = app_->window("overlay");
    ASSERT_TRUE(overlay->show());
    ASSERT_TRUE(overlay->focus());
    auto focus = recorder_.wait_for(command_is("probe_focus"), 1);
    ASSERT_EQ(focus.size(), 1u);
    EXPECT_EQ(focus[0].window, "overlay");
    EXPECT_EQ(focus[0].args["record"]["event"], "tarvik://focus");
    EXPECT_EQ(focus[0].args["record"]["payload"], nullptr);
  });
}

TEST_F(GtkAppTest, CloseRequestsGoThroughTheCloseHandlerAndExitRunsTheExitHandler) {
  std::vector<std::string> asked;
  app_->set_close_handler([&](shell::CloseRequest& request) {
    asked.push_back(request.label);
    request.prevent = request.label == "welcome";
  });
  bool exit_handler_ran = false;
  app_->set_exit_handler([&] {
    // Window work still gets done while the exit handler runs.
    EXPECT_TRUE(app_->window("welcome")->hide());
    exit_handler_ran = true;
  });
  std::thread worker;
  int code = app_->run([&]() -> Status {
    worker = std::thread([&] {
      XServer x;
      for (const char* label : {"welcome", "settings"}) {
        auto target = x.find(label);
        ASSERT_TRUE(target);
        // Ask as a window manager would: WM_DELETE_WINDOW.
        Display* display = XOpenDisplay(nullptr);
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = target->id;
        message.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        message.xclient.format = 32;
        message.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        message.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, target->id, False, NoEventMask, &message);
        XCloseDisplay(display);
      }
      EXPECT_TRUE(eventually([&] { return app_->window("settings") == nullptr; }));
      EXPECT_NE(app_->window("welcome"), nullptr);
      app_->exit(3);
    });
    return {};
  });
  worker.join();
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(exit_handler_ran);
  EXPECT_EQ(asked, (std::vector<std::string>{"welcome", "settings"}));
}

}  // namespace
