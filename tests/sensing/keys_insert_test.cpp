// Key chords on a scripted keyboard, and inserting an answer: the paste
// chord into the window that was in front, with the user's clipboard (and
// PRIMARY, in a terminal) put back.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/sync.h"
#include "control/state.h"
#include "providers/insert.h"
#include "sensing/keys.h"
#include "sensing_fixture.h"

namespace {

using platform::Key;
using platform::NamedKey;
using sensing_test::SensingFixture;
using namespace std::chrono_literals;

class KeysTest : public SensingFixture {};

TEST_F(KeysTest, ChordsPressInOrderAndReleaseInReverse) {
  const struct {
    const char* name;
    std::vector<Key> modifiers;
    std::optional<Key> key;
    std::string error;
    std::vector<std::string> log;
  } cases[] = {
      {"shift alone",
       {Key::of(NamedKey::kShift)},
       std::nullopt,
       "",
       {"press Shift", "release Shift"}},
      {"alt and super",
       {Key::of(NamedKey::kAlt), Key::of(NamedKey::kSuper)},
       Key::of_character(U'q'),
       "",
       {"press Alt", "press Super", "press q", "release q", "release Super", "release Alt"}},
      {"nothing at all", {}, std::nullopt, "", {}},
      {"a key that is not a modifier",
       {Key::of(NamedKey::kReturn)},
       Key::of_character(U'a'),
       "That is not a modifier key.",
       {}},
      {"a key the layout lacks",
       {Key::of(NamedKey::kControl)},
       Key::of_character(U'\u00df'),
       "That key is not on this keyboard.",
       {}},
  };
  desk_->set_missing_characters(U"\u00df");
  for (const auto& c : cases) {
    desk_->clear_input_log();
    Status done = keys::shortcut(c.modifiers, c.key, std::chrono::milliseconds(0));
    EXPECT_EQ(done ? "" : done.error(), c.error) << c.name;
    EXPECT_EQ(desk_->input_log(), c.log) << c.name;
  }
}

TEST_F(KeysTest, ChordFromAnotherThreadRunsOnTheMainThreadAndWaits) {
  ASSERT_TRUE(keys::paste(*app_));
  EXPECT_EQ(desk_->input_log(),
            (std::vector<std::string>{"press Control", "press v", "release v", "release Control"}));
  desk_->set_display(false);
  EXPECT_EQ(keys::copy(*app_).error(), "The desktop refused the keyboard or mouse input.");
}

TEST_F(KeysTest, PressKeyJobMapsNames) {
  ASSERT_TRUE(keys::press_key({"Ctrl", "SHIFT"}, "ENTER"));
  EXPECT_EQ(desk_->input_log(),
            (std::vector<std::string>{"press Control", "press Shift", "press Return",
                                      "release Return", "release Shift", "release Control"}));
  desk_->clear_input_log();
  ASSERT_TRUE(keys::press_key({}, "x"));
  ASSERT_TRUE(keys::press_key({}, "F5"));
  ASSERT_TRUE(keys::press_key({}, "shift"));
  ASSERT_TRUE(keys::press_key({"ctrl"}, "Insert"));
  ASSERT_TRUE(keys::press_key({"shift"}, "SHIFT"));
  EXPECT_EQ(
      desk_->input_log(),
      (std::vector<std::string>{"press x", "release x", "press F5", "release F5", "press Shift",
                                "release Shift", "press Control", "press Insert", "release Insert",
                                "release Control", "press Shift", "release Shift"}));
  // A name that is no key presses nothing at all, not its first letter.
  desk_->clear_input_log();
  for (const char* name : {"Zebra", "F13", "page up", "altgr", ""})
    EXPECT_EQ(keys::press_key({"ctrl"}, name).error(), "That key is not on this keyboard.") << name;
  EXPECT_EQ(desk_->input_log(), std::vector<std::string>{});
  // Every modifier name is read through the same table, in any case and by
  // any of its usual names; one that is no modifier presses nothing at all,
  // whatever else the chord holds.
  const struct {
    std::vector<std::string> modifiers;
    std::string key;
    std::vector<std::string> log;
  } chords[] = {
      {{"cmd"}, "c", {"press Control", "press c", "release c", "release Control"}},
      {{"Command "}, "C", {"press Control", "press c", "release c", "release Control"}},
      {{"cmd", "ctrl"}, "v", {"press Control", "press v", "release v", "release Control"}},
      {{"Ctrl"}, "a", {"press Control", "press a", "release a", "release Control"}},
      {{"super"}, "x", {"press Super", "press x", "release x", "release Super"}},
      {{"Option"}, "f", {"press Alt", "press f", "release f", "release Alt"}},
      {{"win", "META"}, "d", {"press Super", "press d", "release d", "release Super"}},
      {{"shift"}, "A", {"press Shift", "press A", "release A", "release Shift"}},
      {{}, "A", {"press A", "release A"}},
      {{"control"}, "!", {"press Control", "press !", "release !", "release Control"}},
      {{"hyper"}, "c", {}},
      {{"ctrl", "altgr"}, "c", {}},
      {{"+"}, "a", {}},
      {{"ctrl", "enter"}, "c", {}},
      {{""}, "c", {}},
      {std::vector<std::string>(1000, "+"), "a", {}},
  };
  for (const auto& c : chords) {
    desk_->clear_input_log();
    Status done = keys::press_key(c.modifiers, c.key);
    EXPECT_EQ(done ? "" : done.error(), c.log.empty() ? "That key is not on this keyboard." : "")
        << c.key;
    EXPECT_EQ(desk_->input_log(), c.log) << c.key;
  }
  // A key the layout lacks fails before anything goes down.
  desk_->set_missing_characters(U"\u20ac");
  desk_->clear_input_log();
  EXPECT_EQ(keys::press_key({"ctrl", "shift"}, "\u20ac").error(),
            "That key is not on this keyboard.");
  EXPECT_EQ(desk_->input_log(), std::vector<std::string>{});
}

// The desk's clipboard, whose writes wait until the test lets them go, as a
// clipboard owner that answers late would.
class HeldClipboard : public platform::Clipboard {
 public:
  explicit HeldClipboard(std::shared_ptr<platform::fake::Desk> desk) : desk_(std::move(desk)) {}
  std::optional<std::string> text(platform::Selection selection) override {
    return desk_->text(selection);
  }
  std::optional<platform::Image> image() override { return desk_->image(); }
  std::vector<std::string> files() override { return desk_->files(); }
  std::vector<std::string> types() override { return desk_->types(); }
  Status set_text(platform::Selection selection, const std::string& text) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return released_; });
    lock.unlock();
    // A copy made now, after the caller may have given up on this step.
    Status status = desk_->set_text(selection, std::string(text));
    lock.lock();
    ++writes_;
    changed_.notify_all();
    return status;
  }
  Status set_image(const platform::Image& image) override { return desk_->set_image(image); }
  Status set_files(const std::vector<std::string>& paths) override {
    return desk_->set_files(paths);
  }
  Status clear(platform::Selection selection) override { return desk_->clear(selection); }
  bool owned_by(platform::Selection selection, std::int64_t window) override {
    return desk_->owned_by(selection, window);
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_for_write() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return writes_ > 0; });
  }

 private:
  std::shared_ptr<platform::fake::Desk> desk_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int writes_ = 0;
};

// The desk's keyboard, whose first key press waits until the test lets it
// go, as a main thread held up in the middle of a chord would.
class HeldInput : public platform::Input {
 public:
  explicit HeldInput(std::shared_ptr<platform::Input> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<platform::InputSession>> open_session() override {
    auto session = TRY(inner_->open_session());
    return std::unique_ptr<platform::InputSession>(new Session(std::move(session), *this));
  }
  void release() { released_->send(true); }

 private:
  class Session : public platform::InputSession {
   public:
    Session(std::unique_ptr<platform::InputSession> inner, HeldInput& owner)
        : inner_(std::move(inner)), released_(owner.released_) {}
    bool has_key(const Key& key, platform::KeyUse use) override {
      return inner_->has_key(key, use);
    }
    Status key(const Key& key, platform::Direction direction) override {
      if (!waited_) {
        released_->wait_for(10s);
        waited_ = true;
      }
      return inner_->key(key, direction);
    }
    Status type_text(std::string_view text) override { return inner_->type_text(text); }
    Status scroll(int vertical, int horizontal) override {
      return inner_->scroll(vertical, horizontal);
    }
    Status move_pointer(platform::Point to) override { return inner_->move_pointer(to); }
    Status button(platform::MouseButton button, platform::Direction direction) override {
      return inner_->button(button, direction);
    }

   private:
    std::unique_ptr<platform::InputSession> inner_;
    std::shared_ptr<base::OneShot<bool>> released_;
    bool waited_ = false;
  };
  std::shared_ptr<platform::Input> inner_;
  std::shared_ptr<base::OneShot<bool>> released_ = std::make_shared<base::OneShot<bool>>();
};

class InsertTest : public SensingFixture {
 protected:
  void SetUp() override {
    SensingFixture::SetUp();
    desk_->set_windows({window(21, "Gedit", "notes.txt", 500), window(22, "XTerm", "shell", 600)},
                       21);
  }
};

TEST_F(InsertTest, PastesIntoTheShakeWindowAndPutsTheClipboardBack) {
  control::TARGET = 21;
  desk_->set_clipboard_image(
      platform::Image{.width = 1, .height = 1, .stride = 4, .pixels = {9, 9, 9, 255}});
  auto answer = providers::insert_text(*app_, "the answer");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nullptr);
  EXPECT_EQ(desk_->pasted(), (std::vector<std::string>{"the answer"}));
  EXPECT_EQ(desk_->activated(), (std::vector<std::int64_t>{21}));
  ASSERT_TRUE(desk_->clipboard_image());
  EXPECT_FALSE(desk_->clipboard_text());
  auto overlay = app_->operations("overlay");
  EXPECT_EQ(overlay.back(), "hide");
}

TEST_F(InsertTest, TerminalGetsShiftInsertAndBothSelectionsBack) {
  control::TARGET = 22;
  desk_->set_clipboard_text("user clipboard");
  desk_->set_primary_text("user highlight");
  ASSERT_TRUE(providers::insert_text(*app_, "echo answer"));
  EXPECT_EQ(desk_->pasted(), (std::vector<std::string>{"echo answer"}));
  EXPECT_EQ(desk_->input_log(), (std::vector<std::string>{"press Shift", "press Insert",
                                                          "release Insert", "release Shift"}));
  EXPECT_EQ(desk_->clipboard_text(), "user clipboard");
  EXPECT_EQ(desk_->primary_text(), "user highlight");
}

TEST_F(InsertTest, EmptyClipboardKeepsTheAnswerAndFilesComeBack) {
  control::TARGET = 21;
  ASSERT_TRUE(providers::insert_text(*app_, ""));
  EXPECT_EQ(desk_->pasted(), (std::vector<std::string>{""}));
  EXPECT_EQ(desk_->clipboard_text(), "");

  desk_->set_clipboard_files({"/home/user/a.txt"});
  ASSERT_TRUE(providers::insert_text(*app_, "second"));
  EXPECT_EQ(desk_->clipboard_files(), (std::vector<std::string>{"/home/user/a.txt"}));
}

TEST_F(InsertTest, NothingIsPastedWhenTheClipboardCannotBeWritten) {
  control::TARGET = 21;
  desk_->set_display(false);
  auto answer = providers::insert_text(*app_, "secret-free answer");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The answer could not be put on the clipboard, so nothing was pasted.");
  EXPECT_TRUE(desk_->pasted().empty());
  EXPECT_TRUE(desk_->input_log().empty());
  EXPECT_EQ(app_->operations("overlay"), (std::vector<std::string>{"created"}));
}

// A clipboard step that outlives its limit ends the command with its
// sentence; when the step finishes later, it still has the text to write,
// although the caller's copy is long gone.
TEST_F(InsertTest, AStepFinishingAfterItsLimitUsesItsOwnCopies) {
  control::TARGET = 21;
  auto held = std::make_shared<HeldClipboard>(desk_);
  auto desktop = std::make_shared<platform::Desktop>(*desk_->desktop());
  desktop->clipboard = held;
  platform::install(desktop);
  {
    auto text = std::make_unique<std::string>(200, 'a');
    auto answer = providers::insert_text(*app_, *text, 50ms);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Inserting the answer took too long and was stopped.");
  }
  held->release();
  ASSERT_TRUE(held->wait_for_write());
  EXPECT_EQ(desk_->clipboard_text(), std::string(200, 'a'));
  EXPECT_TRUE(desk_->pasted().empty());
}

// A paste the main thread gets to only after the command stopped waiting
// presses nothing there, and the user's clipboard is back by the time the
// command answers.
TEST_F(InsertTest, APasteCalledOffForLackOfTimeNeverHappensAndTheClipboardComesBack) {
  control::TARGET = 21;
  desk_->set_clipboard_text("user clipboard");
  auto busy = std::make_shared<base::OneShot<bool>>();
  auto free = std::make_shared<base::OneShot<bool>>();
  app_->post_main([busy, free] {
    busy->send(true);
    free->wait_for(20s);
  });
  ASSERT_TRUE(busy->wait_for(10s));
  auto answer = providers::insert_text(*app_, "the answer", 300ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Inserting the answer took too long and was stopped.");
  EXPECT_EQ(desk_->clipboard_text(), "user clipboard");

  // The main thread comes to the paste at last, after the command gave up.
  free->send(true);
  auto drained = std::make_shared<base::OneShot<bool>>();
  app_->post_main([drained] { drained->send(true); });
  ASSERT_TRUE(drained->wait_for(10s));
  EXPECT_EQ(desk_->input_log(), std::vector<std::string>{});
  EXPECT_TRUE(desk_->pasted().empty());
  EXPECT_EQ(desk_->clipboard_text(), "user clipboard");
}

// A paste already under way when the command stops waiting finishes, gives
// the window its time to read the answer, then puts the user's clipboard
// back itself.
TEST_F(InsertTest, APasteThatEndsLatePutsTheClipboardBackItself) {
  control::TARGET = 21;
  desk_->set_clipboard_text("user clipboard");
  auto held = std::make_shared<HeldInput>(desk_->desktop()->input);
  auto desktop = std::make_shared<platform::Desktop>(*desk_->desktop());
  desktop->input = held;
  platform::install(desktop);
  auto answer = providers::insert_text(*app_, "the answer", 300ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Inserting the answer took too long and was stopped.");
  held->release();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (desk_->clipboard_text() != "user clipboard" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(desk_->clipboard_text(), "user clipboard");
  EXPECT_EQ(desk_->pasted(), (std::vector<std::string>{"the answer"}));
}

}  // namespace
