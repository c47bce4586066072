// The front application's context a shake sends to the page: browsers and
// file managers known by the class of their windows, whatever their titles
// say, with the page's address and the folder where the desktop tells them.
#include <atomic>

#include "sensing/mouse_hook.h"
#include "sensing_fixture.h"

namespace {

using sensing_test::SensingFixture;

class AppContextTest : public SensingFixture {
 protected:
  // The "context-ready" payload of one shake with `front` in front.
  shell::Json shake_over(platform::OnScreen front) {
    front.number = 21;
    desk_->set_windows({front}, 21);
    std::atomic<std::uint64_t> counter{1};
    mouse_hook::shake_action(*app_, 300, 200, 350, 1, counter, [] { return true; });
    for (const auto& event : app_->events())
      if (event.event == "context-ready") return event.payload;
    ADD_FAILURE() << "no context-ready";
    return {};
  }

  static platform::OnScreen browser_window(std::string instance, std::string klass,
                                           std::string title) {
    platform::OnScreen entry = window(21, klass, std::move(title), 700);
    entry.app_instance = std::move(instance);
    return entry;
  }
};

TEST_F(AppContextTest, BrowsersAreKnownByTheirWindowClass) {
  struct Case {
    const char* instance;
    const char* klass;
    const char* title;
    const char* app_name;
  };
  const Case cases[] = {
      {"Navigator", "firefox-esr", "Example Domain \u2014 Mozilla Firefox", "Firefox ESR"},
      {"Navigator", "firefox", "Example Domain \u2014 Mozilla Firefox", "Firefox"},
      {"Navigator", "Firefox", "Example Domain - Mozilla Firefox", "Firefox"},
      {"Navigator", "librewolf", "Example Domain \u2014 LibreWolf", "LibreWolf"},
      {"Navigator", "", "Example Domain", "Firefox"},
      {"chromium", "Chromium", "Example Domain - Chromium", "Chromium"},
      {"google-chrome", "Google-chrome", "Example Domain - Google Chrome", "Google Chrome"},
      {"brave-browser", "Brave-browser", "Example Domain - Brave", "Brave Browser"},
      {"vivaldi-stable", "Vivaldi-stable", "Example Domain - Vivaldi", "Vivaldi"},
      {"opera", "Opera", "Example Domain - Opera", "Opera"},
      {"microsoft-edge", "Microsoft-edge", "Example Domain - Microsoft Edge", "Microsoft Edge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.klass);
    app_ = std::make_unique<shell::HeadlessApp>();
    app_->create_windows(shell::configured_windows());
    shell::Json payload = shake_over(browser_window(c.instance, c.klass, c.title));
    EXPECT_EQ(payload["app_context"]["app_name"], c.app_name);
    EXPECT_EQ(payload["app_context"]["file_path"], nullptr);
    // The page's own title stays in the window title the page is sent.
    const std::string title = payload["window_title"];
    EXPECT_TRUE(title.starts_with("Example Domain")) << title;
  }
}

TEST_F(AppContextTest, TheBrowsersAddressIsSentWhenItIsAWebAddress) {
  desk_->set_page_address("https://example.org/a?b=c");
  shell::Json payload =
      shake_over(browser_window("Navigator", "firefox-esr", "Example \u2014 Mozilla Firefox"));
  EXPECT_EQ(payload["app_context"], (shell::Json{{"app_name", "Firefox ESR"},
                                                 {"browser_url", "https://example.org/a?b=c"},
                                                 {"file_path", nullptr}}));
  EXPECT_EQ(desk_->front_app_questions(), (std::vector<std::int64_t>{21}));

  app_ = std::make_unique<shell::HeadlessApp>();
  app_->create_windows(shell::configured_windows());
  desk_->set_page_address("about:blank");
  payload = shake_over(browser_window("chromium", "Chromium", "New Tab - Chromium"));
  EXPECT_EQ(payload["app_context"]["app_name"], "Chromium");
  EXPECT_EQ(payload["app_context"]["browser_url"], nullptr);
}

TEST_F(AppContextTest, AFileManagersFolderComesFromAFullPathTitleElseTheDesktop) {
  struct Case {
    const char* instance;
    const char* klass;
    const char* title;
    std::optional<std::string> shown;  // what the accessibility bus tells
    const char* app_name;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"thunar", "Thunar", "/home/ann/Music - Thunar", "/elsewhere", "Thunar", "/home/ann/Music"},
      {"nemo", "Nemo", "/home/ann/a - b", std::nullopt, "Nemo", "/home/ann/a - b"},
      {"caja", "Caja", "/", std::nullopt, "Caja", "/"},
      {"thunar", "Thunar", "Music - Thunar", "/home/ann/Music/", "Thunar", "/home/ann/Music"},
      {"pcmanfm", "Pcmanfm", "Music", std::nullopt, "PCManFM", std::nullopt},
      {"org.gnome.Nautilus", "org.gnome.Nautilus", "Music", "Music", "Files", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    app_ = std::make_unique<shell::HeadlessApp>();
    app_->create_windows(shell::configured_windows());
    desk_->set_folder_shown(c.shown);
    shell::Json payload = shake_over(browser_window(c.instance, c.klass, c.title));
    EXPECT_EQ(payload["app_context"]["app_name"], c.app_name);
    EXPECT_EQ(payload["app_context"]["browser_url"], nullptr);
    EXPECT_EQ(payload["app_context"]["file_path"],
              c.folder ? shell::Json(*c.folder) : shell::Json(nullptr));
  }
}

TEST_F(AppContextTest, OtherProgramsAreNamedFromTheirTitle) {
  shell::Json payload = shake_over(browser_window("gedit", "Gedit", "notes.txt"));
  EXPECT_EQ(payload["app_context"],
            (shell::Json{{"app_name", "Gedit"}, {"browser_url", nullptr}, {"file_path", nullptr}}));
  EXPECT_EQ(payload["window_title"], "notes.txt - Gedit");
}

}  // namespace
