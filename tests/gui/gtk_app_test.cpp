// The GTK shell with real WebKitGTK views under the test X server: the
// windows as the X server sees them, a page calling commands and receiving
// events through the bridge, the page policy refusing inline script, outside
// pages being unable to reach the core, focus events, close requests and
// the exit.
#include "gtk_fixture.h"

// After the fixture's Xlib, whose macros it clashes with as well.
#include <gdk/gdkx.h>
#undef Status

namespace {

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
      EXPECT_NE(ready[label]["refused"].get<std::string>().find("plugin:window|close"),
                std::string::npos);
    }

    app_->emit_to("settings", "probe://ping", Json{{"n", 1}});
    auto events = recorder_.wait_for(command_is("probe_event"), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].window, "settings");
    EXPECT_EQ(events[0].args["record"], (Json{{"event", "probe://ping"},
                                              {"id", ready["settings"]["subscription"]},
                                              {"payload", {{"n", 1}}}}));

    // To every window: each page's own-window subscription receives it, in order.
    for (int n = 2; n <= 4; ++n) app_->emit("probe://ping", Json{{"n", n}});
    events = recorder_.wait_for(command_is("probe_event"), 1 + 4 * 3);
    ASSERT_EQ(events.size(), 13u);
    std::map<std::string, std::vector<int>> received;
    for (const auto& event : events)
      received[event.window].push_back(event.args["record"]["payload"]["n"]);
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

TEST_F(GtkAppTest, AnOutsidePageCannotReachTheCoreAndPagesCannotLeaveTheirOwn) {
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
    ASSERT_TRUE(
        testing::load_foreign_page(*app_, "overlay", "<p>outside</p>", "http://127.0.0.1:8089/"));
    ASSERT_TRUE(eventually([&] {
      return testing::evaluate(*app_, "overlay", "location.href").value_or("") ==
             "\"http://127.0.0.1:8089/\"";
    }));
    EXPECT_EQ(testing::evaluate(*app_, "overlay", "typeof window.__TARVIK__").value_or("?"),
              "\"undefined\"");
    ASSERT_EQ(testing::evaluate(*app_, "overlay", post).value_or("?"), "\"posted\"");
    EXPECT_TRUE(recorder_.wait_for(command_is("probe_outside", "overlay"), 1, 300ms).empty());

    // A page cannot read files from the disk.
    EXPECT_EQ(testing::evaluate(
                  *app_, "welcome",
                  "(() => { try { const r = new XMLHttpRequest();"
                  " r.open('GET', 'file:///etc/hostname', false); r.send();"
                  " return 'read ' + r.responseText; } catch (e) { return 'refused'; } })()")
                  .value_or("?"),
              "\"refused\"");

    // A page cannot leave the application's pages nor open a window.
    ASSERT_TRUE(
        testing::evaluate(*app_, "settings", "location.href = 'http://127.0.0.1:8089/away'; 1"));
    EXPECT_EQ(testing::evaluate(*app_, "settings", "String(window.open('http://127.0.0.1:8089/'))")
                  .value_or("?"),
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

// Without a window manager the keyboard follows the pointer until a window
// takes it: a window shown under the pointer has it that way first and then
// takes it for itself. Its page hears one focus, and a blur only once the
// keyboard really goes to another window.
TEST_F(GtkAppTest, AWindowShownUnderThePointerHearsOneFocusAndOnlyARealBlur) {
  run_checks([&] {
    wait_until_pages_ready();
    auto overlay = app_->window("overlay");
    auto settings = app_->window("settings");
    ASSERT_TRUE(overlay->set_position(100, 100));
    const auto overlay_id = static_cast<Window>(overlay->native_id().value_or(0));
    ASSERT_NE(overlay_id, 0u);
    std::unique_ptr<Display, decltype(&XCloseDisplay)> connection(XOpenDisplay(nullptr),
                                                                  XCloseDisplay);
    Display* display = connection.get();
    ASSERT_NE(display, nullptr);
    // The middle of the overlay's panel (440 x 152 points at (100, 100)).
    XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, 320, 176);
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    // The X server ignores a focus request older than its last focus change:
    // the user's last input to the program (what GTK's requests carry) comes
    // after this one, as when the user summons the overlay.
    shell::on_main(*app_, [&] {
      GdkWindow* own = gdk_x11_window_lookup_for_display(gdk_display_get_default(), overlay_id);
      if (own) gdk_x11_window_set_user_time(own, gdk_x11_get_server_time(own));
    });

    ASSERT_TRUE(overlay->show());
    ASSERT_TRUE(overlay->focus());
    auto focused = [&] {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(display, &focus, &revert);
      return focus;
    };
    ASSERT_TRUE(eventually([&] { return focused() == overlay_id; }))
        << "the keyboard is on " << focused();
    ASSERT_EQ(recorder_.wait_for(command_is("probe_focus", "overlay"), 1).size(), 1u);
    ASSERT_TRUE(settings->show());
    ASSERT_TRUE(settings->focus());
    // The settings page hears its focus after the overlay's page heard all
    // it was going to (the pages share one web process, which runs what it
    // is sent in order).
    ASSERT_EQ(recorder_.wait_for(command_is("probe_focus", "settings"), 1).size(), 1u);
    std::vector<std::string> heard;
    for (const auto& call : recorder_.wait_for(
             [](const shell::Invocation& call) {
               return call.window == "overlay" &&
                      (call.command == "probe_focus" || call.command == "probe_blur");
             },
             2))
      heard.push_back(call.command);
    EXPECT_EQ(heard, (std::vector<std::string>{"probe_focus", "probe_blur"}));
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
        message.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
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
