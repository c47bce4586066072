// Desktop sensing on a real X server with a real window manager (openbox):
// a shake made with xdotool shows the overlay beside the pointer and sends
// the context; the selection of a GTK text field comes through and the
// clipboard is as other X clients saw it before; a shake over a terminal of
// any kind (xterm under other names, pterm, a VTE window, tmux, an xterm
// through ssh -Y or a socat relay) leaves its command running; inserting an
// answer pastes into a GTK text field and into terminals with their own
// paste; a signed-out shake shows only the welcome
// window; on a display at twice the scale the swing is measured in points;
// and a shake over Firefox sends the address of the page it shows, read ahead
// as the active window changes.
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../support/process_table.h"
#include "app/window_manager.h"
#include "base/process.h"
#include "control/state.h"
#include "desktop_programs.h"
#include "gtk_fixture.h"
#include "platform/x11/desktop.h"
#include "providers/insert.h"
#include "scaled_run.h"
#include "sensing/last_capture.h"
#include "sensing/mouse_hook.h"
#include "sensing/window_list.h"
#include "support/http_stub.h"
#include "terminal_kinds.h"
#include "text_field_process.h"

// Xlib last: its macros clash with the headers above.
#include "keyboard_conditions.h"

namespace {

using base::process::Child;

// The GTK app as the sensing code sees it, with every emitted event noted.
class RecordingApp final : public shell::App {
 public:
  explicit RecordingApp(shell::App& inner) : inner_(inner) {}

  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<Json> first(const std::string& name) {
    for (auto& [event, payload] : events())
      if (event == name) return payload;
    return std::nullopt;
  }
  void forget_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  std::shared_ptr<shell::Window> window(std::string_view label) override {
    return inner_.window(label);
  }
  std::vector<std::shared_ptr<shell::Window>> windows() override { return inner_.windows(); }
  Result<std::shared_ptr<shell::Window>> create_window(const shell::WindowSpec& spec) override {
    return inner_.create_window(spec);
  }
  Result<std::vector<shell::Monitor>> monitors() override { return inner_.monitors(); }
  void emit(std::string_view event, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
    }
    inner_.emit(event, payload);
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    inner_.emit_to(label, event, payload);
  }
  void post_main(std::function<void()> work) override { inner_.post_main(std::move(work)); }
  bool on_main_thread() const override { return inner_.on_main_thread(); }
  void set_command_handler(shell::CommandHandler handler) override {
    inner_.set_command_handler(std::move(handler));
  }
  void set_close_handler(std::function<void(shell::CloseRequest&)> handler) override {
    inner_.set_close_handler(std::move(handler));
  }
  void set_exit_handler(std::function<void()> handler) override {
    inner_.set_exit_handler(std::move(handler));
  }
  Status set_tray(const shell::TraySpec& spec,
                  std::function<void(const std::string&)> on_item) override {
    return inner_.set_tray(spec, std::move(on_item));
  }
  Status register_shortcut(const std::string& chord, std::function<void()> on_press) override {
    return inner_.register_shortcut(chord, std::move(on_press));
  }
  Status unregister_shortcut(const std::string& chord) override {
    return inner_.unregister_shortcut(chord);
  }
  void hide_application() override { inner_.hide_application(); }
  Status open_url(std::string_view url) override { return inner_.open_url(url); }
  void exit(int code) override { inner_.exit(code); }

 private:
  shell::App& inner_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

std::string clipboard_now(const char* selection = "clipboard") {
  return sh(std::string("xclip -o -selection ") + selection);
}

// Puts `text` on a selection the way another application would (xclip
// stays behind as its owner).
void offer_text(const std::string& text, const char* selection = "clipboard") {
  sh("printf %s \"" + text + "\" | xclip -selection " + selection + " -i >/dev/null 2>&1");
  // xclip takes the selection after its first process has ended.
  EXPECT_TRUE(eventually([&] { return clipboard_now(selection) == text; }));
}

// A window that has the keyboard, from a helper process.
using Helper = TextFieldProcess;
Helper text_field(const std::string& klass, const std::string& title, int x, int y,
                  const std::string& text) {
  return TextFieldProcess::open(klass, title, x, y, text);
}

// Shakes the pointer left and right around (x, y) through XTest, `reach`
// pixels to each side.
void shake_pointer(int x, int y, int reach = 60) {
  std::string moves;
  for (int leg = 0; leg < 6; ++leg)
    moves += " mousemove " + std::to_string(leg % 2 == 0 ? x - reach : x + reach) + " " +
             std::to_string(y) + " sleep 0.04";
  sh("xdotool" + moves);
}

void activate(unsigned long window) {
  sh("xdotool windowactivate --sync " + std::to_string(window));
}

// One of our windows as the window manager manages it (under a window
// manager our windows are children of its frames, not of the root): its
// position on the root window, when it is on screen.
std::optional<std::pair<int, int>> our_window_on_screen(const std::string& role) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<std::pair<int, int>> found;
  Atom type;
  int format;
  unsigned long items = 0, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display),
                         XInternAtom(display, "_NET_CLIENT_LIST", False), 0, 1024, False, XA_WINDOW,
                         &type, &format, &items, &after, &data) == Success &&
      data) {
    auto* clients = reinterpret_cast<Window*>(data);
    for (unsigned long i = 0; i < items && !found; ++i) {
      XTextProperty property{};
      Atom role_atom = XInternAtom(display, "WM_WINDOW_ROLE", False);
      if (!XGetTextProperty(display, clients[i], &property, role_atom) || !property.value) continue;
      std::string name(reinterpret_cast<char*>(property.value), property.nitems);
      XFree(property.value);
      XWindowAttributes attributes;
      if (name != role || !XGetWindowAttributes(display, clients[i], &attributes) ||
          attributes.map_state != IsViewable)
        continue;
      int x = 0, y = 0;
      Window child;
      XTranslateCoordinates(display, clients[i], DefaultRootWindow(display), 0, 0, &x, &y, &child);
      found = std::make_pair(x, y);
    }
  }
  if (data) XFree(data);
  XCloseDisplay(display);
  return found;
}

class SensingDesktopTest : public GtkAppTest {
 protected:
  void SetUp() override {
    // --replace: the window manager of the test before may still be leaving.
    auto started = Child::start({.program = "openbox",
                                 .args = {"--replace"},
                                 .input = base::process::Stdio::kNull,
                                 .output = base::process::Stdio::kNull,
                                 .error = base::process::Stdio::kNull});
    ASSERT_TRUE(started) << started.error();
    openbox_.emplace(std::move(*started));
    ASSERT_TRUE(eventually(window_manager_running));
    GtkAppTest::SetUp();
    recording_ = std::make_unique<RecordingApp>(*app_);
    platform::install(platform::x11::make_desktop(platform::x11::MainThread{
        .run = [this](std::function<void()> work) { shell::on_main(*app_, work); },
        .is_current = [this] { return app_->on_main_thread(); },
    }));
  }
  void TearDown() override {
    platform::install(nullptr);
    recording_.reset();
    GtkAppTest::TearDown();
    openbox_.reset();
    // Let the X server forget the window manager before the next test.
    eventually([] { return !window_manager_running(); }, 3s);
  }

  // Runs `checks` with the pointer listener on (no cooldown, so one test may
  // shake several times).
  void with_listener(const std::function<void()>& checks) {
    run_checks([&] {
      mouse_hook::Options options;
      options.detector.cooldown = std::chrono::milliseconds(0);
      options.signed_in = [this] { return signed_in_.load(); };
      auto listener = mouse_hook::start(*recording_, options);
      checks();
      listener.reset();
    });
  }

  // Shakes at (x, y) and waits for the context (or, signed out, a moment).
  // A shake as a user gives it; a busy machine can stretch the moves past
  // what counts as a shake, and then the user shakes again, as here (only
  // while nothing was detected, so a capture is never started twice).
  std::optional<Json> shake_and_wait(int x, int y) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      recording_->forget_events();
      shake_pointer(x, y);
      if (!eventually([&] { return recording_->first("shake-detected").has_value(); }, 3s))
        continue;
      std::optional<Json> ready;
      eventually([&] { return (ready = recording_->first("context-ready")).has_value(); }, 20s);
      return ready;
    }
    return std::nullopt;
  }

  std::unique_ptr<RecordingApp> recording_;
  std::optional<Child> openbox_;
  std::atomic<bool> signed_in_{true};
};

TEST_F(SensingDesktopTest, ShakeShowsTheOverlayBesideThePointerAndSendsTheContext) {
  with_listener([&] {
    wait_until_pages_ready();
    Helper field = text_field("notes-editor", "notes.txt", 300, 300, "Some selected words here");
    unsigned long id = field.window();
    ASSERT_NE(id, 0u);
    activate(id);
    offer_text("old clipboard text");

    auto ready = shake_and_wait(500, 330);
    ASSERT_TRUE(ready) << "no context-ready";
    auto events = recording_->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].first, "shake-detected");
    Json detected = events[0].second;

    std::vector<std::string> keys;
    for (const auto& [key, value] : ready->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"app_context", "content_type", "entity", "gen",
                                              "has_image", "quick_actions", "screenshot_b64",
                                              "selected_text", "window_title"}));
    EXPECT_EQ((*ready)["gen"], detected["gen"]);
    EXPECT_EQ((*ready)["selected_text"], "Some selected words here");
    EXPECT_EQ((*ready)["window_title"], "notes.txt - Notes-editor");
    EXPECT_EQ((*ready)["has_image"], true);
    EXPECT_EQ(clipboard_now(), "old clipboard text");
    EXPECT_EQ(control::TARGET.load(), static_cast<std::int64_t>(id));

    std::optional<std::pair<int, int>> overlay;
    EXPECT_TRUE(eventually([&] {
      overlay = our_window_on_screen("overlay");
      return overlay && overlay->first == detected["x"].get<int>() + 20 &&
             overlay->second == detected["y"].get<int>() - 40;
    })) << (overlay ? std::to_string(overlay->first) + "," + std::to_string(overlay->second)
                    : "not on screen")
        << " for the pointer at " << detected.dump();
  });
}

TEST_F(SensingDesktopTest, ClipboardIsAsOtherClientsSawItBeforeTheShake) {
  // A small picture for the image case.
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4, 3);
  gdk_pixbuf_fill(picture, 0x336699ff);
  std::string png = ::testing::TempDir() + "/tarvik-clip.png";
  ASSERT_TRUE(gdk_pixbuf_save(picture, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(picture);

  with_listener([&] {
    Helper field = text_field("notes-editor", "draft", 300, 300, "Words picked from a field");
    unsigned long id = field.window();
    ASSERT_NE(id, 0u);
    const struct {
      const char* name;
      std::function<void()> offer;
      std::function<void()> check;
    } cases[] = {
        {"an image",
         [&] {
           sh("xclip -selection clipboard -t image/png -i " + png + " >/dev/null 2>&1");
           EXPECT_TRUE(eventually([&] {
             return sh("xclip -o -selection clipboard -t TARGETS").find("image/png") !=
                    std::string::npos;
           }));
         },
         [&] {
           std::string targets = sh("xclip -o -selection clipboard -t TARGETS");
           EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
           std::string copy = ::testing::TempDir() + "/tarvik-clip-after.png";
           sh("xclip -o -selection clipboard -t image/png > " + copy);
           GdkPixbuf* back = gdk_pixbuf_new_from_file(copy.c_str(), nullptr);
           ASSERT_NE(back, nullptr);
           EXPECT_EQ(gdk_pixbuf_get_width(back), 4);
           EXPECT_EQ(gdk_pixbuf_get_height(back), 3);
           g_object_unref(back);
         }},
        {"nothing",
         [&] {
           // Take the clipboard, then give it up: nobody owns it.
           offer_text("x");
           ASSERT_TRUE(platform::current()->clipboard->clear(platform::Selection::kClipboard));
         },
         [&] {
           EXPECT_EQ(clipboard_now(), "");
           EXPECT_EQ(sh("xclip -o -selection clipboard >/dev/null 2>&1; echo $?"), "1\n");
         }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      app::window_manager::hide_overlay(*recording_);
      activate(id);
      c.offer();
      auto ready = shake_and_wait(500, 330);
      ASSERT_TRUE(ready);
      EXPECT_EQ((*ready)["selected_text"], "Words picked from a field");
      c.check();
    }
  });
}

TEST_F(SensingDesktopTest, ShakeOverATerminalLeavesItsProgramAndTheClipboardAlone) {
  with_listener([&] {
    // uxterm is xterm under the class UXTerm; its instance stays "xterm".
    // xterm started under names of its own (a drop-down set-up) is known
    // by the program that runs in it.
    const struct {
      std::string program;
      std::vector<std::string> names;
      std::string klass;
    } terminals[] = {
        {"uxterm", {}, "UXTerm"},
        {"xterm", {"-name", "foo", "-class", "Bar"}, "Bar"},
        {"xterm", {"-name", "dropdown", "-class", "Dropdown"}, "Dropdown"},
        {"xterm", {}, "XTerm"},
    };
    for (const auto& [program, names, klass] : terminals) {
      SCOPED_TRACE(program + " " + klass);
      const std::string title = "tarvik-" + program + "-" + klass;
      std::vector<std::string> args = names;
      for (const char* arg : {"-T", title.c_str(), "-geometry", "60x8+40+40", "-e", "sh", "-c",
                              "echo highlighted words here; exec sleep 30"})
        args.emplace_back(arg);
      auto terminal = Child::start({.program = program,
                                    .args = args,
                                    .input = base::process::Stdio::kNull,
                                    .output = base::process::Stdio::kNull,
                                    .error = base::process::Stdio::kNull});
      ASSERT_TRUE(terminal) << terminal.error();
      pid_t sleeper = 0;
      ASSERT_TRUE(eventually([&] {
        for (const auto& [pid, entry] : test_support::process_table())
          if (entry.first == terminal->pid() && entry.second == "sleep") sleeper = pid;
        return sleeper != 0;
      }));
      std::string id = sh("xdotool search --sync --name " + title + " | head -1");
      ASSERT_FALSE(id.empty());
      id.pop_back();
      offer_text("clipboard before the terminal");
      // Highlight the first line: a triple click (xterm puts it on PRIMARY).
      sh("xdotool windowactivate --sync " + id + " mousemove --window " + id +
         " 20 8 click --repeat 3 --delay 60 1");

      auto ready = shake_and_wait(200, 90);
      ASSERT_TRUE(ready);
      EXPECT_EQ((*ready)["selected_text"], "highlighted words here");
      EXPECT_EQ((*ready)["window_title"], title + " - " + klass);
      EXPECT_EQ(::kill(sleeper, 0), 0) << "the program in the terminal was interrupted";
      auto table = test_support::process_table();
      EXPECT_TRUE(table.contains(sleeper));
      EXPECT_EQ(clipboard_now(), "clipboard before the terminal");
      if (klass != "XTerm") {
        terminal->end(2s);
        continue;
      }

      // Text highlighted in another client since is not the terminal's.
      offer_text("a word in the editor", "primary");
      sh("xdotool windowactivate --sync " + id);
      auto again = shake_and_wait(200, 90);
      ASSERT_TRUE(again);
      EXPECT_EQ((*again)["window_title"], title + " - XTerm");
      EXPECT_EQ((*again)["selected_text"], nullptr);
    }
  });
}

TEST_F(SensingDesktopTest, AShakeOverATerminalOfAnyKindLeavesItsCommandRunning) {
  with_listener([&] {
    int count = 0;
    for (const auto& c : kTerminalCases) {
      SCOPED_TRACE(c.what);
      app::window_manager::hide_overlay(*recording_);
      auto terminal = TerminalWindow::start(c.kind, "tarvik-shake-term-" + std::to_string(++count));
      const std::int64_t window = terminal->window();
      ASSERT_NE(window, 0) << "the terminal showed no window";
      ASSERT_TRUE(terminal->command_pid()) << "its command did not start";
      const std::string id = std::to_string(window);
      offer_text("clipboard before the terminal");
      // Highlight the first line with a triple click, as a user does.
      sh("xdotool windowactivate --sync " + id + " mousemove --window " + id +
         " 30 10 click --repeat 3 --delay 60 1");

      auto ready = shake_and_wait(200, 90);
      ASSERT_TRUE(ready);
      EXPECT_TRUE(terminal->command_runs()) << "the command in the terminal was interrupted";
      EXPECT_EQ((*ready)["selected_text"], kHighlightedLine);
      EXPECT_EQ(clipboard_now(), "clipboard before the terminal");
    }
  });
}

TEST_F(SensingDesktopTest, SignedOutShakeShowsTheWelcomeAndSendsNothing) {
  signed_in_ = false;
  with_listener([&] {
    shake_pointer(800, 500);
    EXPECT_TRUE(eventually([&] { return our_window_on_screen("welcome").has_value(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(recording_->events().empty());
    EXPECT_FALSE(our_window_on_screen("overlay"));
  });
}

// GDK_SCALE=2 on the 1920x1080 test screen: 960x540 points, two pixels a
// point, and a swing needs 30 points.
TEST_F(SensingDesktopTest, OnAScaledDisplayASwingIsMeasuredInPoints) {
  if (!scaled_run()) {
    EXPECT_TRUE(passes_at_twice_the_scale());
    return;
  }
  with_listener([&] {
    auto overlay = recording_->window("overlay");
    ASSERT_TRUE(overlay);
    ASSERT_EQ(overlay->scale_factor().value_or(0), 2.0);
    // Swings of 40 pixels, 20 points: twice, in case a busy machine drew
    // the first one out past the detector's window.
    for (int attempt = 0; attempt < 2; ++attempt) shake_pointer(800, 500, 20);
    EXPECT_FALSE(eventually([&] { return recording_->first("shake-detected").has_value(); }, 1s))
        << "a swing of 20 points opened the overlay";
    EXPECT_FALSE(our_window_on_screen("overlay"));
    // Swings of 120 pixels, 60 points.
    auto ready = shake_and_wait(800, 500);
    EXPECT_TRUE(ready) << "a swing of 60 points did not open the overlay";
    EXPECT_TRUE(eventually([] { return our_window_on_screen("overlay").has_value(); }));
  });
}

// Firefox answers the accessibility bus in up to a third of a second, and
// not at all while it is busy; a shake waits 60 ms for it. The page is read
// while Firefox comes to the front, whenever its title changes and
// whenever Firefox tells of a page loaded or its location changed, so the
// shake finds it ready, and never takes the address of the page shown
// before: not after a new title, nor after a page of the same title, nor
// after the page moved within itself.
TEST_F(SensingDesktopTest, AShakeOverFirefoxSendsTheAddressOfThePageItShows) {
  // Each page goes on to the next when the test says so (it asks every
  // 200 ms), as a user's click would take it: the second page to a third
  // of the same title, which then moves to a fourth address by itself.
  support::HttpStub stub;
  std::atomic<int> go{0};
  auto page = [](const char* title, const char* next, int step) {
    return fmt::format(
        "<html><head><title>{}</title></head><body><p>Words</p><script>"
        "const timer = setInterval(async () => {{ const answer = await fetch('/go');"
        " if (Number(await answer.text()) >= {}) {{ {}; clearInterval(timer); }} }}, 200);"
        "</script></body></html>",
        title, step, next);
  };
  auto serve = [&](const char* path, std::string body) {
    stub.on("GET", path,
            [body = std::move(body)](const support::StubRequest&, support::StubWriter& reply) {
              reply.reply(200, body, {{"Content-Type", "text/html"}});
            });
  };
  serve("/First.html", page("First page", "location.href = '/Second.html'", 1));
  serve("/Second.html", page("Second page", "location.href = '/Third.html'", 2));
  serve("/Third.html", page("Second page", "history.pushState({}, '', '/Fourth.html')", 3));
  std::atomic<int> told{0}, answers{0};
  stub.on("GET", "/go", [&](const support::StubRequest&, support::StubWriter& reply) {
    const int step = go.load();
    reply.reply(200, std::to_string(step), {{"Content-Type", "text/plain"}});
    told = step;
    ++answers;
  });
  const std::string first = stub.url("/First.html"), second = stub.url("/Second.html"),
                    third = stub.url("/Third.html"), fourth = stub.url("/Fourth.html");
  turn_accessibility_on();
  const std::filesystem::path profile =
      std::filesystem::temp_directory_path() / ("tarvik-firefox-" + std::to_string(::getpid()));
  std::filesystem::create_directories(profile);
  // A fresh profile with no first-run pages, which would come to the front.
  std::ofstream(profile / "user.js")
      << "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
         "user_pref(\"startup.homepage_welcome_url\", \"\");\n"
         "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
         "user_pref(\"datareporting.policy.firstRunURL\", \"\");\n"
         "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
         "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n";
  with_listener([&] {
    auto browser = quiet("firefox-esr",
                         {"--no-remote", "--new-instance", "--profile", profile.string(), first});
    ASSERT_TRUE(browser);
    // Firefox takes seconds to start under a loaded test run.
    std::string id;
    ASSERT_TRUE(eventually(
        [&] {
          id = sh("xdotool search --name \"^First page\" | head -1");
          return !id.empty();
        },
        90s))
        << "Firefox showed no window";
    id.pop_back();
    activate(std::stoul(id));

    // Firefox builds its accessible objects after its window shows; until
    // then a shake names the browser only. A user shakes again, as here.
    auto address_of_a_shake = [&] {
      auto ready = shake_and_wait(700, 500);
      return ready ? (*ready)["app_context"]["browser_url"] : Json();
    };
    Json address;
    EXPECT_TRUE(eventually(
        [&] {
          address = address_of_a_shake();
          app::window_manager::hide_overlay(*recording_);
          activate(std::stoul(id));
          return address.is_string();
        },
        60s))
        << "no shake found the address";
    EXPECT_EQ(address, first);

    // Another page: its title comes, and the user looks at it a moment.
    go = 1;
    ASSERT_TRUE(
        eventually([&] { return !sh("xdotool search --name \"^Second page\"").empty(); }, 30s))
        << "Firefox did not go to the second page";
    activate(std::stoul(id));
    std::this_thread::sleep_for(1s);
    // Then Firefox answers nothing at all (stopped, as a busy browser
    // seems): what the shake sends was read ahead when the title came, and
    // the question that the shake starts, still running, takes nothing
    // from it.
    browser->signal_group(SIGSTOP);
    auto ready = shake_and_wait(700, 500);
    browser->signal_group(SIGCONT);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["app_context"]["app_name"], "Firefox ESR");
    EXPECT_EQ((*ready)["app_context"]["browser_url"], second);
    // The next shake, with that question perhaps still running, too.
    app::window_manager::hide_overlay(*recording_);
    activate(std::stoul(id));
    ready = shake_and_wait(700, 500);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["app_context"]["browser_url"], second);

    // A page of the same title, then the same page at another address
    // (pushState): each time the title stays, Firefox tells of the change
    // on the bus, and the shake over the stopped browser sends the new
    // address, never the one before.
    for (const auto& [step, expected] : {std::pair{2, third}, std::pair{3, fourth}}) {
      SCOPED_TRACE(expected);
      app::window_manager::hide_overlay(*recording_);
      activate(std::stoul(id));
      const int asked = answers.load();
      go = step;
      // The page has heard it (and then acts at once).
      ASSERT_TRUE(eventually([&] { return told.load() == step && answers.load() > asked; }, 30s));
      std::this_thread::sleep_for(1500ms);
      browser->signal_group(SIGSTOP);
      ready = shake_and_wait(700, 500);
      browser->signal_group(SIGCONT);
      ASSERT_TRUE(ready);
      EXPECT_EQ((*ready)["app_context"]["browser_url"], expected);
    }
    browser->end(3s);
  });
  std::error_code ignored;
  std::filesystem::remove_all(profile, ignored);
}

// What reads browsers ahead: the watch on the active window tells when
// another window comes to the front and when the one in front retitles; a
// window that retitles without pause is told about once a second, not for
// every title.
TEST_F(SensingDesktopTest, TheActiveWindowWatchTellsNewWindowsAndTitlesInMeasure) {
  run_checks([&] {
    Helper first = text_field("watched-editor", "first", 100, 100, "");
    Helper second = text_field("watched-editor", "second", 300, 300, "");
    ASSERT_NE(first.window(), 0u);
    ASSERT_NE(second.window(), 0u);
    activate(first.window());
    std::atomic<int> told{0};
    auto watch = platform::current()->windows->watch_active([&] { ++told; });
    // The window in front when the watch starts is told too.
    EXPECT_TRUE(eventually([&] { return told.load() == 1; }));
    activate(second.window());
    EXPECT_TRUE(eventually([&] { return told.load() == 2; }));
    const std::string id = std::to_string(second.window());
    sh("xdotool set_window --name \"Retitled once\" " + id);
    EXPECT_TRUE(eventually([&] { return told.load() == 3; }));

    // A new title every 20 ms, for two seconds.
    std::string burst;
    for (int frame = 0; frame < 100; ++frame)
      burst += " set_window --name \"Frame " + std::to_string(frame) + "\" " + id + " sleep 0.02";
    sh("xdotool" + burst);
    std::this_thread::sleep_for(500ms);
    const int during = told.load() - 3;
    EXPECT_GE(during, 1) << "the burst was not told";
    EXPECT_LE(during, 4) << "the burst was told title by title";

    // Once dropped, the watch tells nothing.
    watch.reset();
    const int before = told.load();
    activate(first.window());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(told.load(), before);
  });
}

TEST_F(SensingDesktopTest, TwoWindowsWithOneTitleInOneApplicationGiveOneRow) {
  run_checks([&] {
    Helper first = text_field("twin-editor", "Twin title", 100, 100, "");
    Helper second = text_field("twin-editor", "Twin title", 200, 200, "");
    Helper other = text_field("other-editor", "Twin title", 300, 300, "");
    ASSERT_NE(first.window(), 0u);
    ASSERT_NE(second.window(), 0u);
    ASSERT_NE(other.window(), 0u);
    std::vector<context::OpenApp> rows;
    EXPECT_TRUE(eventually([&] {
      rows = context::summarise_desktop(std::nullopt);
      return rows.size() == 2;
    })) << rows.size();
    for (const auto& row : rows) EXPECT_EQ(row.title, "Twin title");
    EXPECT_NE(context::last_desktop().find("- Twin-editor: Twin title\n"), std::string::npos)
        << context::last_desktop();
  });
}

TEST_F(SensingDesktopTest, InsertPastesIntoATextFieldAndPutsTheClipboardBack) {
  run_checks([&] {
    Helper field = text_field("notes-editor", "empty field", 300, 300, "");
    unsigned long id = field.window();
    ASSERT_NE(id, 0u);
    control::TARGET = static_cast<std::int64_t>(id);
    offer_text("the users clipboard");
    app::window_manager::show_overlay(*recording_, 600, 600);  // the overlay has the focus
    auto answer = providers::insert_text(*recording_, "inserted answer");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(eventually([&] {
      return field.seen().find("TEXT inserted answer\n") != std::string::npos;
    })) << field.seen();
    EXPECT_EQ(clipboard_now(), "the users clipboard");
  });
}

// The shake's copy and Insert's paste under the keyboards users have:
// with Caps Lock on, Control+C was once sent as Control+Shift+C, nothing was
// copied and the clipboard's older text (possibly a password) went to the
// model as the selection; Insert's paste pasted nothing and said OK. Now
// the selection comes through, the older clipboard comes back, and the
// answer lands.
TEST_F(SensingDesktopTest, ShakeAndInsertCopyAndPasteUnderTheLocksAndLayoutsUsersHave) {
  with_listener([&] {
    wait_until_pages_ready();
    for (auto condition : {keyboard::Condition::kCapsLock, keyboard::Condition::kShiftLock,
                           keyboard::Condition::kNumLock, keyboard::Condition::kSecondLayoutActive}) {
      SCOPED_TRACE(keyboard::name_of(condition));
      keyboard::Made made(condition);
      ASSERT_TRUE(made.ok());
      Helper field =
          text_field("locks-editor", keyboard::name_of(condition), 300, 300, "the selected words");
      unsigned long id = field.window();
      ASSERT_NE(id, 0u);
      activate(id);
      offer_text("an older secret");
      auto ready = shake_and_wait(500, 330);
      ASSERT_TRUE(ready) << "no context-ready";
      EXPECT_EQ((*ready)["selected_text"], "the selected words");
      EXPECT_EQ(clipboard_now(), "an older secret");

      control::TARGET = static_cast<std::int64_t>(id);
      auto answer = providers::insert_text(*recording_, "the answer");
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(field.saw("TEXT the answer")) << field.seen();
      EXPECT_EQ(clipboard_now(), "an older secret");
      app::window_manager::hide_overlay(*recording_);
    }
  });
}

TEST_F(SensingDesktopTest, InsertPastesIntoATerminalOfAnyKindWithItsOwnPaste) {
  // xterm, pterm and a GTK window holding a terminal widget (VTE): each is
  // a terminal, so the answer goes on both selections and Shift+Insert
  // pastes it; both selections are put back.
  const std::string answer = "echo answer from Tarvik";
  const struct {
    const char* what;
    std::function<std::pair<std::string, std::vector<std::string>>(const std::string& title,
                                                                   const std::string& command)>
        program;
  } terminals[] = {
      {"xterm",
       [](const std::string& title, const std::string& command) {
         return std::pair{std::string("xterm"),
                          std::vector<std::string>{"-T", title, "-geometry", "60x8+40+40", "-e",
                                                   "sh", "-c", command}};
       }},
      {"pterm",
       [](const std::string& title, const std::string& command) {
         return std::pair{std::string("pterm"),
                          std::vector<std::string>{"-T", title, "-geometry", "60x8+40+40", "-e",
                                                   "sh", "-c", command}};
       }},
      {"a VTE window",
       [](const std::string& title, const std::string& command) {
         return std::pair{std::string("/usr/bin/python3"),
                          std::vector<std::string>{TARVIK_SOURCE_DIR "/tests/support/vte_window.py",
                                                   "Notebook", title, "sh", "-c", command}};
       }},
  };
  run_checks([&] {
    int count = 0;
    for (const auto& terminal : terminals) {
      SCOPED_TRACE(terminal.what);
      const std::string title = "tarvik-paste-terminal-" + std::to_string(++count);
      const std::string out = ::testing::TempDir() + "/" + title + ".txt";
      std::remove(out.c_str());
      std::remove((out + ".ready").c_str());
      auto [program, args] =
          terminal.program(title, "stty raw -echo; touch " + out + ".ready; head -c " +
                                      std::to_string(answer.size()) + " > " + out + "; sleep 5");
      auto started = Child::start({.program = program,
                                   .args = args,
                                   .input = base::process::Stdio::kNull,
                                   .output = base::process::Stdio::kNull,
                                   .error = base::process::Stdio::kNull});
      ASSERT_TRUE(started) << started.error();
      std::string id = sh("xdotool search --sync --name " + title + " | head -1");
      ASSERT_FALSE(id.empty());
      control::TARGET = std::stoll(id);
      offer_text("clipboard kept");
      offer_text("primary kept", "primary");
      // The terminal has set its tty up.
      ASSERT_TRUE(eventually([&] { return std::ifstream(out + ".ready").good(); }));
      auto inserted = providers::insert_text(*recording_, answer);
      ASSERT_TRUE(inserted) << inserted.error();
      std::string written;
      EXPECT_TRUE(eventually([&] {
        std::ifstream file(out);
        std::stringstream text;
        text << file.rdbuf();
        written = text.str();
        return written == answer;
      })) << written;
      EXPECT_EQ(clipboard_now(), "clipboard kept");
      EXPECT_EQ(clipboard_now("primary"), "primary kept");
      started->end(2s);
    }
  });
}

}  // namespace
