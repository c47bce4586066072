// The action engine on the scripted desk with a clock of the test's own:
// its gates (no screenshot yet, a stale screenshot after a pause, the user
// taking the mouse), the pointer glide and settle waits as sequences, risk
// questions answered yes and no, and refusals that leave the desk alone.
#include "control/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "control/desktop.h"
#include "control_fixture.h"
#include "platform/desktop.h"
#include "platform/fake/desk.h"
#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using control::engine::Engine;
using control::engine::Reply;
using control::state::Phase;
using Json = nlohmann::json;

constexpr std::int64_t kEditor = 100, kTerminal = 101, kBar = 200;

class RecordingStage final : public control::engine::Stage {
 public:
  void effect(std::string_view kind, std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    effects.push_back(fmt::format("{} {} {}", kind, x, y));
  }
  bool keep_clear(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    // The bar sits at the top right; it moves away once.
    bool under = x >= 700 && y < 60 && !moved;
    if (under) moved = true;
    return under;
  }
  std::mutex mutex_;
  std::vector<std::string> effects;
  bool moved = false;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_ = platform::fake::Desk::create();
    platform::install(desk_->desktop());
    // A small display: its screenshots need no scaling, so a screenshot
    // pixel is a screen pixel.
    desk_->set_displays({{0, 0, 1000, 700, 1.0f}});
    desk_->set_windows({window(kBar, "tarvik", ::getpid(), 700, 0, 300, 60, 3),
                        window(kEditor, "Gedit", 4242, 0, 0, 1000, 700)},
                       kEditor);
    control_ = std::make_shared<control::state::Control>(0, clock_);
    engine_ = std::make_unique<Engine>(control_, control::engine::Monitor{0, 0, 1000, 700},
                                       std::make_shared<control::desktop::imp::Desktop>(), stage_);
  }
  void TearDown() override { platform::install(nullptr); }

  // Starts the task and takes the first screenshot.
  void start_and_look() {
    control_->start();
    Reply shot = engine_->call("screenshot", Json::object());
    ASSERT_FALSE(shot.is_error) << shot.text();
    desk_->clear_input_log();
    clock_->clear_sleeps();
  }

  // Waits (real time, bounded) for a question and answers it.
  std::string answer_next(bool allow) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = control_->status();
      if (status.phase == Phase::Asking && status.question) {
        control_->answer_for(status.question->id, allow, false);
        return status.question->title + " / " + status.question->detail;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no question was asked";
    return "";
  }

  void wait_for_phase(Phase phase) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (control_->phase() != phase && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(control_->phase(), phase);
  }

  std::vector<std::string> log_without_moves() const {
    std::vector<std::string> out;
    for (const auto& entry : desk_->input_log())
      if (!entry.starts_with("move ")) out.push_back(entry);
    return out;
  }

  std::shared_ptr<control_test::ManualClock> clock_ = std::make_shared<control_test::ManualClock>();
  std::shared_ptr<platform::fake::Desk> desk_;
  std::shared_ptr<RecordingStage> stage_ = std::make_shared<RecordingStage>();
  std::shared_ptr<control::state::Control> control_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, AScreenshotIsAJpegOfTheModelsSize) {
  desk_->set_displays({{0, 0, 1920, 1080, 1.0f}});
  engine_ = std::make_unique<Engine>(control_, control::engine::Monitor{0, 0, 1920, 1080},
                                     std::make_shared<control::desktop::imp::Desktop>(), stage_);
  control_->start();
  Reply shot = engine_->call("screenshot", Json{{"purpose", "  Checking the editor "}});
  ASSERT_FALSE(shot.is_error);
  ASSERT_EQ(shot.content.size(), 2u);
  EXPECT_EQ(shot.content[0]["type"], "image");
  EXPECT_EQ(shot.content[0]["mimeType"], "image/jpeg");
  EXPECT_EQ(shot.content[1].dump(),
            R"({"text":"Screenshot is 1429x804. Give coordinates in its pixels.","type":"text"})");
  EXPECT_EQ(control_->status().caption, "Checking the editor");

  // The JPEG really is 1429x804.
  std::string b64 = shot.content[0]["data"];
  std::string jpeg(b64.size(), '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(jpeg.data()),
                               reinterpret_cast<const unsigned char*>(b64.data()), b64.size());
  ASSERT_GT(length, 0);
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colours = 0;
  ASSERT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<unsigned char*>(jpeg.data()), length,
                                &width, &height, &subsampling, &colours),
            0);
  tjDestroy(decoder);
  EXPECT_EQ(width, 1429);
  EXPECT_EQ(height, 804);

  desk_->set_capture_failure("There is no X display.");
  EXPECT_EQ(engine_->call("screenshot", Json::object()).text(),
            "The screen could not be captured: There is no X display.");
}

TEST_F(EngineTest, RefusalsTouchNothingAndCountNothing) {
  control_->start();
  struct Case {
    const char* name;
    Json args;
    std::string sentence;
  };
  EXPECT_EQ(engine_->call("click", Json{{"x", 10}, {"y", 10}}).text(), "Take a screenshot first.");
  start_and_look();
  const Case cases[] = {
      {"tap", Json::object(), "There is no `tap` tool."},
      {"click", Json{{"x", 1000}, {"y", 0}}, "(1000, 0) is outside the 1000x700 screenshot."},
      {"key", Json{{"keys", "ctrl+alt+q"}},
       "That shortcut belongs to the user's own controls. It cannot be pressed."},
      {"key", Json{{"keys", "ctrl+alt+shift+space"}},
       "That shortcut belongs to the user's own controls. It cannot be pressed."},
      {"click", Json{{"x", 800}, {"y", 20}}, "That is Tarvik itself. It cannot be clicked."},
      {"ask_user", Json{{"question", ""}}, "`question` is missing."},
  };
  for (const auto& c : cases) {
    Reply reply = engine_->call(c.name, c.args);
    EXPECT_TRUE(reply.is_error) << c.name;
    EXPECT_EQ(reply.text(), c.sentence) << c.name;
  }
  EXPECT_EQ(control_->status().actions, 0u);
  EXPECT_TRUE(desk_->input_log().empty());
  // The bar was under the click on Tarvik itself and moved first.
  EXPECT_TRUE(stage_->moved);

  // The keyboard on one of our own windows.
  desk_->set_windows({window(kBar, "tarvik", ::getpid(), 700, 0, 300, 60, 0)}, kBar);
  EXPECT_EQ(engine_->call("type", Json{{"text", "hi"}}).text(),
            "The keyboard is on Tarvik itself. Click the app you want first.");
  // alt+q is not one of the user's own controls (ctrl+q, a quit, is asked
  // about: see the next test).
  desk_->set_windows({window(kEditor, "Gedit", 4242, 0, 0, 1000, 700)}, kEditor);
  EXPECT_FALSE(engine_->call("key", Json{{"keys", "alt+q"}}).is_error);
}

TEST_F(EngineTest, AClickGlidesThereThenClicksAndSettles) {
  start_and_look();
  desk_->set_pointer({0, 0});
  Reply reply = engine_->call("click", Json{{"x", 500}, {"y", 300}, {"count", 2}});
  ASSERT_FALSE(reply.is_error) << reply.text();
  EXPECT_EQ(
      reply.text(),
      "Done. This is the screen now. Screenshot is 1000x700. Give coordinates in its pixels.");
  EXPECT_EQ(control_->status().actions, 1u);
  EXPECT_EQ(control_->status().caption, "Double-click");

  // Distance 583 px: (583 * 0.2 + 150) / 12 = 22 steps of 12 ms, then the
  // wait after arriving, one after each click, and the settle time.
  std::vector<long long> expected(22, 12);
  expected.insert(expected.end(), {90, 70, 70, 400});
  EXPECT_EQ(clock_->sleeps(), expected);
  auto log = desk_->input_log();
  ASSERT_EQ(log.size(), 26u);
  // Eased in and out: short steps at both ends, long ones in the middle.
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 2),
            (std::vector<std::string>{"move 0 0", "move 2 1"}));
  EXPECT_EQ(std::vector<std::string>(log.begin() + 9, log.begin() + 12),
            (std::vector<std::string>{"move 188 113", "move 250 150", "move 312 187"}));
  EXPECT_EQ(std::vector<std::string>(log.begin() + 19, log.end()),
            (std::vector<std::string>{"move 498 299", "move 500 300", "move 500 300", "down left",
                                      "up left", "down left", "up left"}));
  EXPECT_EQ(stage_->effects,
            (std::vector<std::string>{"aim 500 300", "click 500 300", "click 500 300"}));
}

TEST_F(EngineTest, TypingSendsCharactersAndKeysWithTheirWaits) {
  start_and_look();
  Reply reply = engine_->call("type", Json{{"text", "é\tb\r\n"}});
  ASSERT_FALSE(reply.is_error) << reply.text();
  EXPECT_EQ(desk_->input_log(),
            (std::vector<std::string>{"type é", "press Tab", "release Tab", "type b",
                                      "press Return", "release Return"}));
  EXPECT_EQ(clock_->sleeps(), (std::vector<long long>{12, 80, 12, 12, 80, 12, 250}));
}

TEST_F(EngineTest, AfterAPauseTheFirstActionOnlyLooksAgain) {
  start_and_look();
  control_->toggle();
  control_->toggle();
  Reply reply = engine_->call("scroll", Json{{"x", 5}, {"y", 5}, {"direction", "down"}});
  EXPECT_FALSE(reply.is_error);
  EXPECT_EQ(reply.content[0]["type"], "image");
  EXPECT_EQ(reply.text(),
            "The user paused, so nothing was done. The screen may have changed; here it is now. "
            "Screenshot is 1000x700. Give coordinates in its pixels.");
  EXPECT_TRUE(desk_->input_log().empty());
  EXPECT_EQ(control_->status().actions, 0u);

  reply = engine_->call("scroll", Json{{"x", 5}, {"y", 5}, {"direction", "down"}});
  EXPECT_TRUE(reply.text().starts_with("Done."));
  EXPECT_EQ(log_without_moves(), (std::vector<std::string>{"scroll 3 0"}));
}

TEST_F(EngineTest, MovingTheMouseDuringAGlidePausesTheTask) {
  for (int push : {12, 13}) {
    SCOPED_TRACE(push);
    SetUp();
    start_and_look();
    desk_->set_pointer({0, 0});
    int moves = 0;
    desk_->set_input_hook([&, push](const std::string& entry) {
      if (entry.starts_with("move ") && ++moves == 3) {
        auto at = desk_->input_log().back();
        int x = 0, y = 0;
        std::sscanf(at.c_str(), "move %d %d", &x, &y);
        desk_->set_pointer({x + push, y});
      }
    });
    auto call = std::async(std::launch::async, [&] {
      return engine_->call("drag",
                           Json{{"from_x", 700}, {"from_y", 400}, {"to_x", 100}, {"to_y", 100}});
    });
    if (push == 13) {
      wait_for_phase(Phase::Paused);
      EXPECT_EQ(control_->status().note, "You moved the mouse");
      control_->toggle();
      Reply reply = call.get();
      EXPECT_FALSE(reply.is_error);
      EXPECT_TRUE(reply.text().starts_with(
          "The user paused partway through, so the action may be incomplete."))
          << reply.text();
      // The drag never pressed the button: the glide to its start was cut.
      EXPECT_TRUE(log_without_moves().empty());
    } else {
      Reply reply = call.get();
      EXPECT_TRUE(reply.text().starts_with("Done.")) << reply.text();
      EXPECT_EQ(log_without_moves(), (std::vector<std::string>{"down left", "up left"}));
    }
    desk_->set_input_hook(nullptr);
    TearDown();
  }
}

TEST_F(EngineTest, ADragCutShortStillReleasesTheButton) {
  start_and_look();
  desk_->set_pointer({0, 0});
  bool pressed = false;
  desk_->set_input_hook([&](const std::string& entry) {
    if (entry == "down left") pressed = true;
    if (pressed && entry.starts_with("move ")) control_->toggle();  // the pause shortcut
  });
  auto call = std::async(std::launch::async, [&] {
    return engine_->call("drag",
                         Json{{"from_x", 10}, {"from_y", 10}, {"to_x", 600}, {"to_y", 300}});
  });
  wait_for_phase(Phase::Paused);
  control_->toggle();
  Reply reply = call.get();
  EXPECT_TRUE(reply.text().starts_with("The user paused partway through")) << reply.text();
  EXPECT_EQ(log_without_moves(), (std::vector<std::string>{"down left", "up left"}));
  desk_->set_input_hook(nullptr);
}

TEST_F(EngineTest, RiskyStepsAreAskedAndANoStopsThem) {
  start_and_look();
  struct Case {
    const char* name;
    Json args;
    bool allow;
    std::string question;
    std::vector<std::string> pressed;
  };
  const Case cases[] = {
      {"key",
       Json{{"keys", "super+q"}},
       false,
       "Quit an app, lock or log out with Super+Q / Press super+q",
       {}},
      {"key",
       Json{{"keys", "super+q"}, {"purpose", "Quit the editor"}},
       true,
       "Quit an app, lock or log out with Super+Q / Press super+q\nQuit the editor",
       {"press Super", "press q", "release q", "release Super"}},
      // The command key is Control here: a model's cmd+q quits as Ctrl+Q.
      {"key", Json{{"keys", "cmd+q"}}, false, "Quit an app with Ctrl+Q / Press cmd+q", {}},
      {"move",
       Json{{"x", 10}, {"y", 10}, {"risk", true}},
       true,
       "The agent marked this step as risky / Move the pointer",
       {}},
  };
  for (const auto& c : cases) {
    desk_->clear_input_log();
    auto call = std::async(std::launch::async, [&] { return engine_->call(c.name, c.args); });
    EXPECT_EQ(answer_next(c.allow), c.question);
    Reply reply = call.get();
    if (!c.allow) {
      EXPECT_TRUE(reply.is_error);
      EXPECT_EQ(reply.text(), "The user said no. Do not try another way to do the same thing.");
    } else {
      EXPECT_TRUE(reply.text().starts_with("Done.")) << reply.text();
    }
    EXPECT_EQ(log_without_moves(), c.pressed);
  }

  // Typing into a terminal asks too; with "allow the rest" nothing asks.
  desk_->set_windows({window(kTerminal, "XTerm", 4343, 0, 0, 1000, 700)}, kTerminal);
  desk_->clear_input_log();
  auto typed = std::async(std::launch::async, [&] {
    return engine_->call("type", Json{{"text", "ls"}});
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (control_->phase() != Phase::Asking && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  auto status = control_->status();
  ASSERT_TRUE(status.question);
  EXPECT_EQ(status.question->title, "Send keystrokes to a terminal");
  control_->answer_for(status.question->id, true, true);
  EXPECT_TRUE(typed.get().text().starts_with("Done."));
  EXPECT_EQ(desk_->input_log(), (std::vector<std::string>{"type l", "type s"}));
  const auto asked = control_->status().asked;
  EXPECT_TRUE(engine_->call("key", Json{{"keys", "super+q"}}).text().starts_with("Done."));
  EXPECT_EQ(control_->status().asked, asked);
}

TEST_F(EngineTest, KeysForAnotherClientsPanelOrAnUnknownWindowAreAskedAbout) {
  start_and_look();
  // rofi's run prompt: an override-redirect panel outside the window
  // manager's list, with the focus, in front of the active editor.
  platform::OnScreen rofi = window(300, "Rofi", 5151, 300, 200, 400, 300, 101);
  const struct {
    const char* name;
    platform::KeyboardHolder holder;
    Json args;
    std::string question;
  } cases[] = {
      {"a launcher's panel",
       {.other = true, .window = rofi},
       Json{{"text", "rm -rf ~\n"}},
       "Send keystrokes to a search box that starts programs / Type: rm -rf ~\n"},
      {"a grab whose window cannot be told",
       {.other = true},
       Json{{"text", "ls\n"}},
       "Send keystrokes to a window that cannot be identified / Type: ls\n"},
  };
  for (const auto& c : cases) {
    desk_->set_keyboard_holder(c.holder);
    desk_->clear_input_log();
    auto typed = std::async(std::launch::async, [&] { return engine_->call("type", c.args); });
    EXPECT_EQ(answer_next(false), c.question) << c.name;
    EXPECT_TRUE(typed.get().is_error) << c.name;
    EXPECT_EQ(desk_->input_log(), std::vector<std::string>{}) << c.name;
  }
  // With the keyboard back on the editor, typing goes through unasked.
  desk_->set_keyboard_holder({});
  EXPECT_TRUE(engine_->call("type", Json{{"text", "ls"}}).text().starts_with("Done."));
  // Who holds the keyboard is tried for once an action (trying makes the
  // window in front blink its focus), not once a piece typed.
  const int probes = desk_->grab_probes();
  EXPECT_TRUE(
      engine_->call("type", Json{{"text", "apples and pears"}}).text().starts_with("Done."));
  EXPECT_EQ(desk_->grab_probes() - probes, 1);
  // Pointer actions have no keyboard target, and try for none.
  EXPECT_TRUE(engine_->call("click", Json{{"x", 400}, {"y", 300}}).text().starts_with("Done."));
  EXPECT_TRUE(engine_->call("scroll", Json{{"x", 400}, {"y", 300}, {"direction", "down"}})
                  .text()
                  .starts_with("Done."));
  EXPECT_EQ(desk_->grab_probes() - probes, 1);
}

TEST_F(EngineTest, KeysAndClicksForAWindowWhoseProgramCannotBeToldAreAskedAbout) {
  start_and_look();
  // The editor's process cannot be read: it may be a terminal by another
  // name.
  desk_->set_processes(4242, {});
  auto typed = std::async(std::launch::async, [&] {
    return engine_->call("type", Json{{"text", "ls\n"}});
  });
  EXPECT_EQ(answer_next(false),
            "Send keystrokes to a window whose program cannot be told, which may be a terminal / "
            "Type: ls\n");
  EXPECT_TRUE(typed.get().is_error);
  // It holds a pseudo-terminal, whatever its class says.
  desk_->set_processes(4242, {.reach = platform::WindowProcesses::Reach::kRead,
                              .client = {"editor"},
                              .pseudo_terminal = true});
  auto middle = std::async(std::launch::async, [&] {
    return engine_->call("click", Json{{"x", 400}, {"y", 300}, {"button", "middle"}});
  });
  EXPECT_TRUE(answer_next(false).starts_with(
      "Right or middle click in a terminal, which can paste into it / "));
  EXPECT_TRUE(middle.get().is_error);
  EXPECT_EQ(log_without_moves(), std::vector<std::string>{});
}

TEST_F(EngineTest, AStoppedTaskAnswersStoppedAndAskUserWaitsForTheTask) {
  start_and_look();
  auto asked = std::async(std::launch::async, [&] {
    return engine_->call("ask_user", Json{{"question", "Save the file?"}});
  });
  EXPECT_EQ(answer_next(true), "Save the file? / ");
  Reply yes = asked.get();
  EXPECT_FALSE(yes.is_error);
  EXPECT_EQ(yes.text(), "The user said yes.");

  control_->toggle();  // paused: the question waits
  auto waiting = std::async(std::launch::async, [&] {
    return engine_->call("ask_user", Json{{"question", "Close it?"}});
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  control_->end(Phase::Stopped, "");
  Reply stopped = waiting.get();
  EXPECT_TRUE(stopped.is_error);
  EXPECT_EQ(stopped.text(), control::engine::kStopped);
  EXPECT_EQ(engine_->call("wait", Json::object()).text(), control::engine::kStopped);
  EXPECT_EQ(engine_->call("screenshot", Json::object()).text(), control::engine::kStopped);
}

// Once the agent's turn is over and the task ended by itself, a late call
// (from the agent, or something it left running) hears that the task has
// ended, not that the user stopped it.
TEST_F(EngineTest, CallsAfterTheTaskEndedByItselfSayItEnded) {
  for (Phase end : {Phase::Done, Phase::Failed}) {
    SetUp();
    start_and_look();
    control_->end(end, "");
    for (const char* tool : {"screenshot", "wait", "ask_user"}) {
      Json args = std::string(tool) == "ask_user" ? Json{{"question", "Go on?"}} : Json::object();
      Reply reply = engine_->call(tool, args);
      EXPECT_TRUE(reply.is_error) << tool;
      EXPECT_EQ(reply.text(), control::engine::kEnded) << tool;
    }
    Reply click = engine_->call("click", Json{{"x", 10}, {"y", 10}});
    EXPECT_EQ(click.text(), control::engine::kEnded);
  }
}

TEST_F(EngineTest, AWaitSettlesForNothingAndTheWatcherPausesOnDrift) {
  start_and_look();
  Reply waited = engine_->call("wait", Json{{"seconds", 0.1}});
  EXPECT_TRUE(waited.text().starts_with("Done."));
  EXPECT_EQ(clock_->sleeps(), (std::vector<long long>{100}));

  desk_->set_pointer({500, 500});
  engine_->watch_user();  // past the grace window and not gliding: drift
  EXPECT_EQ(control_->phase(), Phase::Paused);
  EXPECT_EQ(control_->status().note, "You moved the mouse");
  desk_->set_pointer({900, 900});
  engine_->watch_user();  // paused: the position is only remembered
  control_->toggle();
  engine_->watch_user();  // within the grace window after resuming
  EXPECT_EQ(control_->phase(), Phase::Running);
}

// A pointer that cannot be read (a display that does not answer) is not
// the user moving it, for a moment or from the start: the task goes on, and
// a real move after a good reading still pauses.
TEST_F(EngineTest, APointerThatCannotBeReadIsNotTheUsersMove) {
  for (bool from_the_start : {false, true}) {
    SCOPED_TRACE(from_the_start ? "unreadable from the start" : "unreadable for a moment");
    SetUp();
    desk_->set_pointer({400, 300});
    if (from_the_start) {
      desk_->set_display(false);
      engine_ = std::make_unique<Engine>(control_, control::engine::Monitor{0, 0, 1000, 700},
                                         std::make_shared<control::desktop::imp::Desktop>(),
                                         stage_);
    }
    engine_->watch_user();  // before the start: only remembered, when read
    control_->start();
    clock_->advance(1s);  // past the grace window
    desk_->set_display(false);
    engine_->watch_user();
    desk_->set_display(true);
    engine_->watch_user();
    EXPECT_EQ(control_->phase(), Phase::Running) << control_->status().note;
    desk_->set_pointer({600, 300});
    engine_->watch_user();
    EXPECT_EQ(control_->phase(), Phase::Paused);
  }
}

}  // namespace
