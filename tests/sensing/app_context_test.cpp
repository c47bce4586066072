// The front application's context a shake sends to the page: browsers and
// file managers known by the class of their windows, whatever their titles
// say, with the page's address and the folder where the desktop tells them
// (read ahead as their windows come to the front), each no longer than one
// can be.
#include <atomic>

#include "sensing/context.h"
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

TEST_F(AppContextTest, FoldersAndAddressesLongerThanOneCanBeAreLeftOut) {
  const std::string longest_folder = "/" + std::string(4094, 'a');
  const std::string longest_address = "https://example.org/" + std::string(8192 - 20, 'a');
  struct Case {
    std::string name;
    platform::OnScreen window;
    std::optional<std::string> told;  // by the accessibility bus
    const char* key;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {"a full-path title of 4095 bytes",
       browser_window("thunar", "Thunar", longest_folder + " - Thunar"), std::nullopt, "file_path",
       longest_folder},
      {"a full-path title of 4096 bytes",
       browser_window("thunar", "Thunar", longest_folder + "a - Thunar"), std::nullopt, "file_path",
       std::nullopt},
      {"a location field of 4096 bytes", browser_window("thunar", "Thunar", "aaa - Thunar"),
       longest_folder + "a", "file_path", std::nullopt},
      {"an address of 8192 bytes", browser_window("Navigator", "firefox-esr", "Long"),
       longest_address, "browser_url", longest_address},
      {"an address of 8193 bytes", browser_window("Navigator", "firefox-esr", "Long"),
       longest_address + "a", "browser_url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = std::make_unique<shell::HeadlessApp>();
    app_->create_windows(shell::configured_windows());
    desk_->set_folder_shown(c.told);
    desk_->set_page_address(c.told);
    shell::Json payload = shake_over(c.window);
    EXPECT_EQ(payload["app_context"][c.key], c.sent ? shell::Json(*c.sent) : shell::Json(nullptr));
  }
}

TEST_F(AppContextTest, BrowsersAndFileManagersAreReadAheadAsTheyComeToTheFront) {
  using platform::Shown;
  auto watch = context::watch_front_window();
  struct Case {
    const char* instance;
    const char* klass;
    const char* title;
    std::optional<Shown> read;
  };
  const Case cases[] = {
      {"Navigator", "firefox-esr", "Example \u2014 Mozilla Firefox", Shown::kPageAddress},
      {"chromium", "Chromium", "New Tab - Chromium", Shown::kPageAddress},
      {"thunar", "Thunar", "Music - Thunar", Shown::kFolder},
      // The title tells the folder: nothing to read.
      {"thunar", "Thunar", "/home/ann/Music - Thunar", std::nullopt},
      {"gedit", "Gedit", "notes.txt", std::nullopt},
  };
  std::int64_t number = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto before = desk_->read_aheads();
    platform::OnScreen front = browser_window(c.instance, c.klass, c.title);
    front.number = ++number;
    desk_->set_windows({front}, front.number);
    auto after = desk_->read_aheads();
    if (c.read) {
      ASSERT_EQ(after.size(), before.size() + 1);
      EXPECT_EQ(after.back(), std::pair(front.number, *c.read));
    } else {
      EXPECT_EQ(after.size(), before.size());
    }
  }
  // A new title is read again; once the watch is dropped, nothing is.
  platform::OnScreen browser = browser_window("Navigator", "firefox", "Page one - Firefox");
  browser.number = 50;
  desk_->set_windows({browser}, 50);
  browser.name = "Page two - Firefox";
  desk_->set_windows({browser}, 50);
  EXPECT_EQ(desk_->read_aheads().size(), 5u);
  watch.reset();
  browser.name = "Page three - Firefox";
  desk_->set_windows({browser}, 50);
  EXPECT_EQ(desk_->read_aheads().size(), 5u);

  // A shake reads the window in front ahead of asking for it, so the read
  // runs while the selection and the screen are taken.
  shake_over(browser_window("Navigator", "firefox", "Page four - Firefox"));
  ASSERT_EQ(desk_->read_aheads().size(), 6u);
  EXPECT_EQ(desk_->read_aheads().back(), std::pair(std::int64_t{21}, Shown::kPageAddress));
}

TEST_F(AppContextTest, OtherProgramsAreNamedFromTheirTitle) {
  shell::Json payload = shake_over(browser_window("gedit", "Gedit", "notes.txt"));
  EXPECT_EQ(payload["app_context"],
            (shell::Json{{"app_name", "Gedit"}, {"browser_url", nullptr}, {"file_path", nullptr}}));
  EXPECT_EQ(payload["window_title"], "notes.txt - Gedit");
}

}  // namespace
