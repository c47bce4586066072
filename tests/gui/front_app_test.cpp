// The front browser's page address and the file manager's folder, read from
// the accessibility bus of the test desktop: Chromium showing a page served
// on loopback, Thunar showing a folder, and a bus that never answers.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "desktop_programs.h"
#include "platform/x11/services.h"
#include "support/http_stub.h"
#include "support/scoped_environment.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FrontAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs the test desktop's X server";
    turn_accessibility_on();
    folder_ =
        std::filesystem::temp_directory_path() / ("tarvik-front-app-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The first window whose title is `title`, as the window list describes
  // it (id, process, title), once it is there (bounded).
  static std::optional<platform::OnScreen> window_titled(const std::string& title) {
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      std::string ids = output_of("xdotool search --name '^" + title + "$'");
      std::string first = ids.substr(0, ids.find('\n'));
      if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos) {
        std::string pid = sh("xprop -id " + first + " _NET_WM_PID | sed -n \"s/.*= //p\"");
        if (!pid.empty() && std::isdigit(static_cast<unsigned char>(pid[0]))) {
          platform::OnScreen window;
          window.number = std::stoll(first);
          window.pid = std::stoi(pid);
          window.name = title;
          return window;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  // Asks until the answer comes (the program builds its accessible objects
  // after its window shows), each question with a generous budget.
  template <typename Ask>
  static std::optional<std::string> first_answer(Ask ask) {
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (auto answer = ask()) return answer;
      std::this_thread::sleep_for(300ms);
    }
    return std::nullopt;
  }

  std::filesystem::path folder_;
};

TEST_F(FrontAppTest, ChromiumTellsTheAddressOfThePageItShows) {
  support::HttpStub stub;
  stub.on("GET", "/page.html", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.reply(200,
                "<html><head><title>Front page test</title></head><body><p>Hello</p></body>"
                "</html>",
                {{"Content-Type", "text/html"}});
  });
  const std::string url = stub.url("/page.html");
  // Chromium offers its objects on the bus only with accessibility on, as
  // a screen reader turns it on.
  auto browser = quiet(
      "chromium", {"--no-sandbox", "--force-renderer-accessibility",
                   "--user-data-dir=" + (folder_ / "profile").string(), "--no-first-run",
                   "--disable-gpu", "--password-store=basic", "--disable-features=Translate", url});
  ASSERT_TRUE(browser);
  auto window = window_titled("Front page test - Chromium");
  ASSERT_TRUE(window) << "Chromium showed no window";

  auto front_app = platform::x11::make_front_app();
  auto address = first_answer([&] { return front_app->page_address(*window, 2s); });
  EXPECT_EQ(address, url);
  browser->end(2s);
}

TEST_F(FrontAppTest, OfTwoChromiumWindowsOfOneTitleEachTellsItsOwnAddress) {
  support::HttpStub stub;
  for (const char* path : {"/one.html", "/two.html"})
    stub.on("GET", path, [](const support::StubRequest&, support::StubWriter& reply) {
      reply.reply(200,
                  "<html><head><title>Twin page</title></head><body><p>Same title</p></body>"
                  "</html>",
                  {{"Content-Type", "text/html"}});
    });
  const std::string one = stub.url("/one.html"), two = stub.url("/two.html");
  const std::vector<std::string> options = {"--no-sandbox",
                                            "--force-renderer-accessibility",
                                            "--user-data-dir=" + (folder_ / "profile").string(),
                                            "--no-first-run",
                                            "--disable-gpu",
                                            "--password-store=basic",
                                            "--disable-features=Translate"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = options;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  auto browser = quiet("chromium", with({"--window-position=0,0", "--window-size=800,600", one}));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(window_titled("Twin page - Chromium")) << "Chromium showed no window";
  // The second window opens in the same browser.
  auto second = quiet("chromium", with({"--new-window", two}));
  ASSERT_TRUE(second);
  std::vector<platform::OnScreen> twins;
  auto deadline = Clock::now() + 60s;
  while (twins.size() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    twins.clear();
    std::string ids = output_of("xdotool search --onlyvisible --name '^Twin page - Chromium$'");
    for (std::size_t at = 0; at < ids.size();) {
      std::size_t end = ids.find('\n', at);
      std::string id = ids.substr(at, end - at);
      at = end == std::string::npos ? ids.size() : end + 1;
      if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
      platform::OnScreen window;
      window.number = std::stoll(id);
      window.pid = browser->pid();
      window.name = "Twin page - Chromium";
      twins.push_back(window);
    }
  }
  ASSERT_EQ(twins.size(), 2u) << "Chromium showed no second window";
  // Side by side, as the X server places them.
  for (std::size_t i = 0; i < twins.size(); ++i) {
    const int x = i == 0 ? 0 : 900;
    sh("xdotool windowsize " + std::to_string(twins[i].number) + " 800 600 windowmove " +
       std::to_string(twins[i].number) + " " + std::to_string(x) + " 100");
    twins[i].x = x;
    twins[i].y = 100;
    twins[i].width = 800;
    twins[i].height = 600;
  }
  std::this_thread::sleep_for(1s);
  auto front_app = platform::x11::make_front_app();
  std::vector<std::optional<std::string>> addresses;
  for (const auto& window : twins)
    addresses.push_back(first_answer([&] { return front_app->page_address(window, 2s); }));
  EXPECT_NE(addresses[0], addresses[1]);
  for (const auto& address : addresses) EXPECT_TRUE(address == one || address == two) << *address;
  browser->end(2s);
}

TEST_F(FrontAppTest, ThunarTellsTheFolderItShows) {
  std::filesystem::create_directories(folder_ / "Shown folder");
  auto manager = quiet("thunar", {(folder_ / "Shown folder").string()});
  ASSERT_TRUE(manager);
  auto window = window_titled("Shown folder - Thunar");
  ASSERT_TRUE(window) << "Thunar showed no window";

  auto front_app = platform::x11::make_front_app();
  auto folder = first_answer([&] { return front_app->folder_shown(*window, 2s); });
  ASSERT_TRUE(folder);
  EXPECT_EQ(std::filesystem::path(*folder).lexically_normal(),
            (folder_ / "Shown folder/").lexically_normal());
  // A window the bus knows nothing of has no folder.
  platform::OnScreen stranger = *window;
  stranger.pid = 1;
  EXPECT_EQ(front_app->folder_shown(stranger, 2s), std::nullopt);
  output_of("thunar --quit");
  manager->end(2s);
}

TEST_F(FrontAppTest, ABusThatNeverAnswersCostsOnlyTheBudget) {
  // A socket that takes connections and never says a word.
  const std::string path = (folder_ / "silent-bus").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  test_support::ScopedEnvironment bus("AT_SPI_BUS_ADDRESS", "unix:path=" + path);

  platform::OnScreen window;
  window.number = 1;
  window.pid = ::getpid();
  window.name = "anything";
  auto front_app = platform::x11::make_front_app();
  // Connecting ahead gives up on such a bus in two seconds; the questions
  // after it each wait for the bus in vain, or not at all while one of
  // them still does.
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < 3; ++i) {
    auto started = Clock::now();
    EXPECT_EQ(front_app->page_address(window, 50ms), std::nullopt);
    EXPECT_EQ(front_app->folder_shown(window, 50ms), std::nullopt);
    // Generous: only a question that waits for the bus would take this long.
    EXPECT_LT(Clock::now() - started, 2s);
  }
  ::close(listener);
}

}  // namespace
