// The shake on a scripted desktop: the pointer listener, the shake action
// with its two events, the selection copy with the clipboard put back, the
// terminal rule, files on the clipboard, a failed capture and no display.
#include <unistd.h>

#include <atomic>

#include "control/state.h"
#include "sensing/last_capture.h"
#include "sensing/mouse_hook.h"
#include "sensing_fixture.h"

namespace {

using sensing_test::SensingFixture;
using namespace std::chrono_literals;

class ShakeActionTest : public SensingFixture {
 protected:
  void SetUp() override {
    SensingFixture::SetUp();
    desk_->set_windows({window(11, "Gedit", "notes.txt", 500), window(12, "XTerm", "shell", 600),
                        window(13, "Gedit", "notes.txt", 500)},
                       11);
  }

  // One accepted shake, run to its end on this thread.
  void shake(bool signed_in = true, std::int32_t x = 300, std::int32_t y = 200) {
    std::atomic<std::uint64_t> counter{1};
    mouse_hook::shake_action(*app_, x, y, 350, 1, counter, [signed_in] { return signed_in; });
  }

  shell::Json ready() {
    auto found = events_named("context-ready");
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? shell::Json() : found.front().payload;
  }
};

TEST_F(ShakeActionTest, SignedInShakeShowsTheOverlayAndSendsTheContext) {
  desk_->set_clipboard_text("the user's own clipboard");
  desk_->set_copy_result("  words the user selected \n");
  shake();

  auto overlay = app_->operations("overlay");
  EXPECT_NE(std::find(overlay.begin(), overlay.end(), "set_position 320 160"), overlay.end());
  EXPECT_NE(std::find(overlay.begin(), overlay.end(), "show"), overlay.end());
  auto detected = events_named("shake-detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].payload, (shell::Json{{"x", 300}, {"y", 200}, {"gen", 1}}));

  shell::Json payload = ready();
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_context", "content_type", "entity", "gen",
                                            "has_image", "quick_actions", "screenshot_b64",
                                            "selected_text", "window_title"}));
  EXPECT_EQ(payload["gen"], 1);
  EXPECT_EQ(payload["selected_text"], "words the user selected");
  EXPECT_EQ(payload["window_title"], "notes.txt - Gedit");
  EXPECT_EQ(payload["app_context"],
            (shell::Json{{"app_name", "Gedit"}, {"browser_url", nullptr}, {"file_path", nullptr}}));
  EXPECT_EQ(payload["content_type"], "text");
  EXPECT_EQ(payload["has_image"], true);
  EXPECT_TRUE(payload["screenshot_b64"].get<std::string>().starts_with("/9j/"));  // a JPEG
  // The core keeps it for the overlay, under the shake's generation only.
  EXPECT_EQ(context::last_screenshot(1), payload["screenshot_b64"].get<std::string>());
  EXPECT_EQ(context::last_screenshot(2), std::nullopt);
  EXPECT_EQ(payload["quick_actions"][0]["label"], "Summarize");

  // The copy chord went to the front window; the clipboard is the user's again.
  EXPECT_EQ(desk_->input_log(),
            (std::vector<std::string>{"press Control", "press c", "release c", "release Control"}));
  EXPECT_EQ(desk_->clipboard_text(), "the user's own clipboard");
  EXPECT_EQ(control::TARGET.load(), 11);
  EXPECT_EQ(context::last_selection(), "words the user selected");
  EXPECT_EQ(context::last_desktop(),
            "Active window: notes.txt - Gedit\nOpen windows, front first:\n- Gedit: notes.txt\n"
            "- XTerm: shell\n");
}

TEST_F(ShakeActionTest, SignedOutShakeShowsOnlyTheWelcome) {
  shake(false);
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(app_->operations("welcome"),
            (std::vector<std::string>{"created", "show", "unminimize", "focus"}));
  EXPECT_EQ(app_->operations("overlay"), (std::vector<std::string>{"created"}));
  EXPECT_TRUE(desk_->input_log().empty());
}

TEST_F(ShakeActionTest, ClipboardIsPutBackAsItWas) {
  platform::Image picture{
      .width = 2, .height = 1, .stride = 8, .pixels = {1, 2, 3, 255, 4, 5, 6, 255}};
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void()> check;
  } cases[] = {
      {"an image", [&] { desk_->set_clipboard_image(picture); },
       [&] {
         ASSERT_TRUE(desk_->clipboard_image());
         EXPECT_EQ(desk_->clipboard_image()->pixels, picture.pixels);
         EXPECT_FALSE(desk_->clipboard_text());
       }},
      {"nothing", [] {},
       [&] {
         EXPECT_FALSE(desk_->clipboard_text());
         EXPECT_FALSE(desk_->clipboard_image());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    desk_->set_copy_result("a fresh selection");
    c.before();
    shake();
    EXPECT_EQ(ready()["selected_text"], "a fresh selection");
    c.check();
    TearDown();
  }
}

TEST_F(ShakeActionTest, TerminalInFrontGetsNoKeyAndPrimaryIsTheSelection) {
  desk_->set_windows({window(12, "XTerm", "shell", 600)}, 12);
  desk_->set_clipboard_text("kept as it is");
  desk_->set_copy_result("must not be copied");
  desk_->set_primary_text("ls -la /home/user");
  shake();
  EXPECT_TRUE(desk_->input_log().empty());
  EXPECT_EQ(desk_->clipboard_writes(), 0);
  EXPECT_EQ(desk_->clipboard_text(), "kept as it is");
  EXPECT_EQ(ready()["selected_text"], "ls -la /home/user");
}

TEST_F(ShakeActionTest, OverATerminalPrimaryHighlightedElsewhereIsNoSelection) {
  desk_->set_windows({window(12, "XTerm", "shell", 600), window(11, "Gedit", "notes.txt", 500)},
                     12);
  desk_->set_primary_text("a word in the editor");
  desk_->set_primary_owner(11);
  shake();
  EXPECT_EQ(ready()["selected_text"], nullptr);
  EXPECT_TRUE(desk_->input_log().empty());
}

TEST_F(ShakeActionTest, OurOwnWindowInFrontGetsNoChordAndGivesNoSelection) {
  desk_->set_windows({window(31, "Tarvik", "Tarvik", ::getpid()), window(11, "Gedit", "a", 500)},
                     31);
  desk_->set_copy_types({"org.webkitgtk.WebKit.custom-pasteboard-data"});
  desk_->set_primary_text("the answer in the overlay");
  shake();
  EXPECT_TRUE(desk_->input_log().empty());
  EXPECT_EQ(desk_->clipboard_writes(), 0);
  EXPECT_EQ(ready()["selected_text"], nullptr);
}

TEST_F(ShakeActionTest, ACopyThatLeftOnlyAPrivateTypeIsPutBackAndTheNextCaptureCopies) {
  // The front application answers the chord with a type of its own and no
  // text; the capture leaves the clipboard as it found it (empty).
  desk_->set_copy_types({"application/x-private-pasteboard"});
  shake();
  EXPECT_EQ(ready()["selected_text"], nullptr);
  EXPECT_EQ(desk_->clipboard_writes(), 1);
  EXPECT_TRUE(platform::current()->clipboard->types().empty());

  // So the next shake copies again and finds its selection.
  desk_->set_copy_types({});
  desk_->set_copy_result("the next selection");
  desk_->clear_input_log();
  shake();
  EXPECT_EQ(desk_->input_log(),
            (std::vector<std::string>{"press Control", "press c", "release c", "release Control"}));
  auto contexts = events_named("context-ready");
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts.back().payload["selected_text"], "the next selection");
}

TEST_F(ShakeActionTest, FilesOnTheClipboardSendNoCopy) {
  desk_->set_clipboard_files({"/home/user/report.pdf", "/home/user/photo.png"});
  desk_->set_copy_result("must not be copied");
  shake();
  EXPECT_TRUE(desk_->input_log().empty());
  EXPECT_EQ(desk_->clipboard_files().size(), 2u);
  // The file names the clipboard offers as text are new to us: a selection.
  EXPECT_EQ(ready()["selected_text"], "/home/user/report.pdf\n/home/user/photo.png");
  EXPECT_EQ(ready()["entity"]["type"], "file_path");
}

TEST_F(ShakeActionTest, FailedCaptureSendsTheContextWithoutAnImage) {
  desk_->set_capture_failure("The screen could not be captured.");
  shake();
  EXPECT_EQ(ready()["has_image"], false);
  EXPECT_EQ(ready()["screenshot_b64"], nullptr);
  EXPECT_EQ(ready()["selected_text"], nullptr);
  EXPECT_EQ(ready()["content_type"], "unknown");
}

TEST_F(ShakeActionTest, NoDisplayStillAnswersWithWhatIsKnown) {
  desk_->set_display(false);
  shake();
  shell::Json payload = ready();
  EXPECT_EQ(payload["window_title"], nullptr);
  EXPECT_EQ(payload["app_context"], nullptr);
  EXPECT_EQ(payload["has_image"], false);
  EXPECT_EQ(control::TARGET.load(), 0);
}

TEST_F(ShakeActionTest, StaleShakeSendsNoContext) {
  std::atomic<std::uint64_t> counter{2};  // a newer shake has started
  mouse_hook::shake_action(*app_, 10, 10, 350, 1, counter, [] { return true; });
  EXPECT_EQ(events_named("shake-detected").size(), 1u);
  EXPECT_TRUE(events_named("context-ready").empty());
}

TEST_F(ShakeActionTest, ListenerStartsAnActionForAShakeOfThePointer) {
  std::vector<platform::Point> path;
  for (int leg = 0; leg < 6; ++leg) path.push_back({leg % 2 == 0 ? 400 : 500, 300});
  desk_->set_pointer_path(path);
  mouse_hook::Options options;
  options.signed_in = [] { return true; };
  auto listener = mouse_hook::start(*app_, options);
  ASSERT_TRUE(wait_for_event("context-ready"));
  listener.reset();
  ASSERT_EQ(events_named("shake-detected").size(), 1u);
  EXPECT_EQ(events_named("shake-detected")[0].payload["gen"], 1);
}

TEST_F(ShakeActionTest, ListenerMeasuresSwingsInPointsOfTheDisplay) {
  // A display at twice the scale: the pointer moves in physical pixels,
  // and a swing needs 30 points, which are 60 pixels there.
  app_->set_monitors({shell::Monitor{.name = "scaled",
                                     .width = 3840,
                                     .height = 2160,
                                     .work_width = 3840,
                                     .work_height = 2160,
                                     .scale_factor = 2.0}});
  auto shakes_with_legs_of = [&](int pixels) {
    const std::size_t before = events_named("shake-detected").size();
    std::vector<platform::Point> path;
    for (int leg = 0; leg < 12; ++leg) path.push_back({leg % 2 == 0 ? 400 : 400 + pixels, 300});
    desk_->set_pointer_path(path);
    mouse_hook::Options options;
    options.signed_in = [] { return true; };
    auto listener = mouse_hook::start(*app_, options);
    // The path is used up well within this.
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (events_named("shake-detected").size() == before &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    listener.reset();
    return events_named("shake-detected").size() > before;
  };
  EXPECT_FALSE(shakes_with_legs_of(40)) << "20 points opened the overlay";
  EXPECT_TRUE(shakes_with_legs_of(100)) << "50 points did not";
}

TEST_F(ShakeActionTest, ListenerStartsNothingDuringAnActModeTask) {
  std::vector<platform::Point> path;
  for (int leg = 0; leg < 6; ++leg) path.push_back({leg % 2 == 0 ? 400 : 500, 300});
  desk_->set_pointer_path(path);
  control::ACTIVE = true;
  mouse_hook::Options options;
  options.signed_in = [] { return true; };
  auto listener = mouse_hook::start(*app_, options);
  std::this_thread::sleep_for(300ms);  // the path is used up well within this
  listener.reset();
  control::ACTIVE = false;
  EXPECT_TRUE(events_named("shake-detected").empty());
}

}  // namespace
