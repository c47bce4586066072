// The GTK shell's desktop side under the test X server: window operations as
// the X server sees them, windows made while the program runs sharing the one
// web process, the tray menu over D-Bus and global shortcuts pressed with
// xdotool.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/process_table.h"
#include "desktop_programs.h"
#include "gtk_fixture.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

namespace {

// The same fixture under the suite's own name.
class GtkDesktopTest : public GtkAppTest {};

// Processes whose parent is this process: pid → name.
std::map<pid_t, std::string> child_processes() {
  std::map<pid_t, std::string> children;
  for (const auto& [pid, entry] : test_support::process_table())
    if (entry.first == getpid()) children[pid] = entry.second;
  return children;
}

std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& [pid, name] : child_processes())
    if (name == "WebKitWebProces") found.push_back(pid);
  return found;
}

TEST_F(GtkDesktopTest, WindowOperationsReachTheXServer) {
  run_checks([&] {
    XServer x;
    auto overlay = app_->window("overlay");
    ASSERT_TRUE(overlay->show());
    ASSERT_TRUE(eventually([&] { return x.find("overlay")->mapped; }));

    struct Case {
      std::function<Status()> operation;
      int x, y, width, height;
    };
    const Case cases[] = {
        {[&] { return overlay->set_position(100, 200); }, 100, 200, 440, 152},
        {[&] { return overlay->set_size(440, 300); }, 100, 200, 440, 300},
        {[&] { return overlay->center(); }, (1920 - 440) / 2, (1080 - 300) / 2, 440, 300},
        {[&] { return overlay->set_size(440, 152); }, (1920 - 440) / 2, (1080 - 300) / 2, 440, 152},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(cases[i].operation());
      std::optional<XWindowFacts> got;
      EXPECT_TRUE(eventually([&] {
        got = x.find("overlay");
        return got->x == cases[i].x && got->y == cases[i].y && got->width == cases[i].width &&
               got->height == cases[i].height;
      })) << got->x
          << "," << got->y << " " << got->width << "x" << got->height;
    }
    EXPECT_FALSE(overlay->set_size(0, 10));

    // Ignoring the pointer empties the window's input shape; undoing restores it.
    Window id = x.find("overlay")->id;
    ASSERT_TRUE(overlay->set_ignore_cursor_events(true));
    EXPECT_TRUE(eventually([&] { return x.input_rectangles(id) == 0; }));
    ASSERT_TRUE(overlay->set_ignore_cursor_events(false));
    EXPECT_TRUE(eventually([&] { return x.input_rectangles(id) == 1; }));

    auto monitors = app_->monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0].width, 1920);
    EXPECT_EQ((*monitors)[0].height, 1080);
    auto current = overlay->current_monitor();
    ASSERT_TRUE(current && *current);
    EXPECT_EQ((*current)->width, 1920);
    EXPECT_EQ(*overlay->scale_factor(), 1.0);

    ASSERT_TRUE(app_->window("welcome")->show());
    app_->hide_application();
    EXPECT_TRUE(eventually([&] {
      for (const auto& facts : x.ours())
        if (facts.mapped) return false;
      return true;
    }));
    EXPECT_EQ(*overlay->is_visible(), false);
  });
}

TEST_F(GtkDesktopTest, AWindowMadeWhileRunningLoadsThePageInTheOneWebProcess) {
  run_checks([&] {
    wait_until_pages_ready();
    auto hud = app_->create_window({.label = "hud",
                                    .title = "Tarvik",
                                    .width = 300,
                                    .height = 200,
                                    .transparent = true,
                                    .skip_taskbar = true});
    ASSERT_TRUE(hud) << hud.error();
    EXPECT_FALSE(app_->create_window({.label = "hud", .title = "again"}));
    auto ready = recorder_.wait_for(command_is("probe_ready", "hud"), 1);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].args["label"], "hud");
    EXPECT_EQ(web_processes().size(), 1u) << "one web process for five views";

    ASSERT_TRUE((*hud)->close());
    EXPECT_EQ(app_->window("hud"), nullptr);
    EXPECT_FALSE((*hud)->show());  // the handle outlives its window and says so
  });
}

TEST_F(GtkDesktopTest, TheTrayMenuIsExportedAndAChosenItemReachesTheHandlerOnTheMainThread) {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> chosen;  // item, on the main thread
  run_checks([&] {
    ASSERT_TRUE(
        app_->set_tray({.id = "main",
                        .tooltip = "Tarvik",
                        .items = {{"settings", "Settings"}, {"", ""}, {"quit", "Quit Tarvik"}}},
                       [&](const std::string& id) {
                         std::lock_guard lock(mutex);
                         chosen.emplace_back(id, app_->on_main_thread());
                       }));
    // Our connection on the session bus.
    std::string names = output_of(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.ListNames");
    std::string ours;
    for (std::size_t at = names.find("':"); at != std::string::npos;
         at = names.find("':", at + 1)) {
      std::string name = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
      std::string pid = output_of(
          "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
          "--method org.freedesktop.DBus.GetConnectionUnixProcessID " +
          name);
      if (pid.find("(uint32 " + std::to_string(getpid()) + ",)") != std::string::npos) {
        std::string tree = output_of("gdbus introspect --session --dest " + name +
                                     " --object-path /org/ayatana/NotificationItem/main/Menu");
        if (tree.find("com.canonical.dbusmenu") != std::string::npos) ours = name;
      }
    }
    ASSERT_FALSE(ours.empty()) << names;
    std::string item =
        "gdbus call --session --dest " + ours + " --object-path /org/ayatana/NotificationItem/main";

    // The icon is the default window icon, written as a private PNG file.
    std::string icon = output_of(
        item + " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName");
    std::size_t start = icon.find("<'") + 2;
    std::filesystem::path image = icon.substr(start, icon.find("'>") - start);
    std::ifstream png(image, std::ios::binary);
    char signature[8] = {};
    png.read(signature, 8);
    EXPECT_EQ(std::string(signature + 1, 3), "PNG") << icon;
    struct stat info {};
    ASSERT_EQ(stat(image.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(
        output_of(item +
                  " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title")
            .find("'Tarvik'"),
        std::string::npos);

    // Choose "Quit Tarvik" as a tray host would.
    std::string layout =
        output_of(item + "/Menu --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'");
    std::size_t label = layout.find("'label': <'Quit Tarvik'>");
    ASSERT_NE(label, std::string::npos) << layout;
    std::size_t open = layout.rfind("<(", label) + 2;
    std::string id = layout.substr(open, layout.find(',', open) - open);
    output_of(item + "/Menu --method com.canonical.dbusmenu.Event " + id + " clicked '<0>' 0");
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !chosen.empty();
    }));
  });
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], (std::pair<std::string, bool>{"quit", true}));
}

// The keyboard focus may have gone with an earlier test's window: a key then
// reaches nobody, grabs included. The pointer's window takes it instead.
void focus_follows_pointer() {
  if (Display* display = XOpenDisplay(nullptr)) {
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
  }
}

TEST_F(GtkDesktopTest, AGlobalShortcutFiresOnTheMainThreadUntilItIsUnregistered) {
  std::atomic<int> presses = 0;
  std::atomic<bool> on_main = false;
  run_checks([&] {
    ASSERT_TRUE(app_->register_shortcut("<Control><Alt>k", [&] {
      on_main = app_->on_main_thread();
      ++presses;
    }));
    auto again = app_->register_shortcut("<Control><Alt>k", [] {});
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("<Control><Alt>k"), std::string::npos);
    EXPECT_FALSE(app_->register_shortcut("<Nonsense>", [] {}));

    focus_follows_pointer();
    output_of("xdotool key ctrl+alt+k");
    EXPECT_TRUE(eventually([&] { return presses == 1; }));
    EXPECT_TRUE(on_main);

    ASSERT_TRUE(app_->unregister_shortcut("<Control><Alt>k"));
    output_of("xdotool key ctrl+alt+k");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presses, 1);
  });
}

TEST_F(GtkDesktopTest, WhenTheWebProcessDiesEveryPageIsLoadedAgain) {
  run_checks([&] {
    wait_until_pages_ready();
    auto web = web_processes();
    ASSERT_EQ(web.size(), 1u);
    kill(web[0], SIGKILL);
    auto ready = recorder_.wait_for(command_is("probe_ready"), 8);
    EXPECT_EQ(ready.size(), 8u) << "each of the four pages calls in again";
  });
}

}  // namespace
