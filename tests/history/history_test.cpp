// History and audit log: the exact file text, the cap, what a damaged file
// does (it is read as nothing and never overwritten except by a clear), what
// may stand in the file's place, deleting (also from several processes at
// once), concurrent saves and appends, time stamps and session ids. Each
// test gets its own throw-away folder through XDG_CONFIG_HOME.
#include "history/history.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;
using history::AuditEntry;
using history::SessionEntry;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-history-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  }
  void TearDown() override {
    if (old_xdg_)
      ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path folder() const { return root_ / "xdg" / "tarvik"; }
  fs::path history_file() const { return folder() / "history.json"; }
  void put_history(std::string_view text) {
    ASSERT_TRUE(base::files::write_atomic(history_file(), text).has_value());
  }
  std::string history_text() const {
    auto text = base::files::read_all(history_file());
    return text ? *text : "<missing>";
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& entry : history::load_history()) out.push_back(entry.id);
    return out;
  }

  fs::path root_;
  std::optional<std::string> old_xdg_;
};

// True when `text` follows `pattern`, where '9' stands for any digit and 'x'
// for any lower-case hexadecimal digit.
bool follows(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool digit = c >= '0' && c <= '9';
    if (pattern[i] == '9'   ? !digit
        : pattern[i] == 'x' ? !(digit || (c >= 'a' && c <= 'f'))
                            : c != pattern[i])
      return false;
  }
  return true;
}

bool time_stamp_shaped(std::string_view text) {
  for (const char* pattern :
       {"9999-99-99T99:99:99+00:00", "9999-99-99T99:99:99.999+00:00",
        "9999-99-99T99:99:99.999999+00:00", "9999-99-99T99:99:99.999999999+00:00"}) {
    if (follows(text, pattern)) return true;
  }
  return false;
}

SessionEntry entry(std::string id) {
  return {.id = std::move(id),
          .timestamp = "2025-03-01T08:15:30+00:00",
          .content_type = "text",
          .context_preview = "preview",
          .query = "q",
          .response = "r",
          .tool_calls = {}};
}

TEST_F(HistoryTest, FirstSaveCreatesTheFolderAndWritesTheExactText) {
  SessionEntry first = entry("a1");
  first.query = "Qu'est-ce \"que\" c'est ?\n\t\x01\x1f☕\\";
  first.tool_calls.push_back({.tool = "read_file",
                              .args = *base::json::parse_strict(
                                  R"({"path": "/tmp/x", "b": 1, "a": [1.5, -2, null, {}, []]})"),
                              .result = "ok",
                              .duration_ms = 12,
                              .approved_by = "auto"});
  ASSERT_TRUE(history::save_session(first, 50).has_value());
  EXPECT_EQ(history_text(), R"([
  {
    "id": "a1",
    "timestamp": "2025-03-01T08:15:30+00:00",
    "content_type": "text",
    "context_preview": "preview",
    "query": "Qu'est-ce \"que\" c'est ?\n\t\u0001\u001f☕\\",
    "response": "r",
    "tool_calls": [
      {
        "tool": "read_file",
        "args": {
          "a": [
            1.5,
            -2,
            null,
            {},
            []
          ],
          "b": 1,
          "path": "/tmp/x"
        },
        "result": "ok",
        "duration_ms": 12,
        "approved_by": "auto"
      }
    ]
  }
])");
  ASSERT_TRUE(history::save_session(entry("b2"), 50).has_value());
  EXPECT_NE(history_text().find("\"tool_calls\": []"), std::string::npos);

  auto loaded = history::read_history();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], entry("b2"));
  EXPECT_EQ((*loaded)[1], first);

  struct stat info;
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(history_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HistoryTest, SavesKeepTheNewestUpToTheMaximum) {
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(history::save_session(entry("s" + std::to_string(i)), 50).has_value());
  ASSERT_TRUE(history::save_session(entry("newest"), 50).has_value());
  auto kept = ids();
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "newest");
  EXPECT_EQ(kept[1], "s49");
  EXPECT_EQ(kept.back(), "s1");

  ASSERT_TRUE(history::save_session(entry("three"), 3).has_value());
  EXPECT_EQ(ids(), (std::vector<std::string>{"three", "newest", "s49"}));

  ASSERT_TRUE(history::save_session(entry("none"), 0).has_value());
  EXPECT_EQ(history_text(), "[]");
}

TEST_F(HistoryTest, ADamagedFileReadsAsNothingAndIsNeverOverwrittenBySaveOrDelete) {
  const std::string good =
      R"({"id": "x", "timestamp": "t", "content_type": "text", "context_preview": "",
                              "query": "q", "response": "r", "tool_calls": []})";
  struct Case {
    const char* what;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an entry without tool_calls",
       R"([{"id": "x", "timestamp": "t", "content_type": "text", "context_preview": "", "query": "q", "response": "r"}])",
       "missing field `tool_calls`"},
      {"a key given twice", "[" + good.substr(0, good.size() - 1) + R"(, "query": "again"}])",
       "duplicate field `query`"},
      {"not JSON", "[{", "the text is not valid JSON"},
      {"empty file", "", "the text is not valid JSON"},
      {"an object, not a list", good, "invalid type: map, expected a sequence"},
      {"invalid UTF-8", "[\"\xff\"]", "the text is not valid JSON"},
      {"a negative duration",
       "[" + good.substr(0, good.size() - 3) +
           R"([{"tool": "t", "args": {}, "result": "", "duration_ms": -1, "approved_by": "user"}]}])",
       "invalid value: integer `-1`, expected u64"},
      {"a tool call without args",
       "[" + good.substr(0, good.size() - 3) +
           R"([{"tool": "t", "result": "", "duration_ms": 1, "approved_by": "user"}]}])",
       "missing field `args`"},
      {"a null text", R"([{"id": null}])", "invalid type: null, expected a string"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    put_history(test.text);
    EXPECT_TRUE(history::load_history().empty());
    auto read = history::read_history();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "The history file could not be read (" + test.reason +
                                "), so it is left as it is and nothing is saved into it. Repair "
                                "or remove " +
                                history_file().string() + " to keep a history again.");

    auto saved = history::save_session(entry("new"), 50);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "The history file could not be read, so it was left as it is.");
    auto deleted = history::delete_session("x");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), saved.error());
    EXPECT_EQ(history_text(), test.text);

    // Clearing is the way to start over.
    ASSERT_TRUE(history::clear_history().has_value());
    EXPECT_EQ(history_text(), "[]");
    ASSERT_TRUE(history::save_session(entry("new"), 50).has_value());
    EXPECT_EQ(ids(), std::vector<std::string>{"new"});
  }
}

// Keys of a newer version or a hand edit, on an entry and on its tool
// calls, are kept through saves and deletes, after the known keys.
TEST_F(HistoryTest, KeysTheEntryDoesNotKnowAreKeptThroughASave) {
  put_history(
      R"([{"id": "old", "mood": "happy", "timestamp": "t", "content_type": "text", "context_preview": "",
                   "query": "q", "response": "r", "pinned": {"at": 3, "by": ["me"]},
                   "tool_calls": [{"tool": "t", "args": null, "result": "", "duration_ms": 0, "approved_by": "user",
                                   "extra": [1]}]},
          {"id": "gone", "timestamp": "t", "content_type": "text", "context_preview": "",
           "query": "q", "response": "r", "tool_calls": []}])");
  auto loaded = history::read_history();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_TRUE((*loaded)[0].tool_calls.at(0).args.is_null());
  ASSERT_TRUE(history::save_session(entry("new"), 50).has_value());
  ASSERT_TRUE(history::delete_session("gone").has_value());
  EXPECT_EQ(ids(), (std::vector<std::string>{"new", "old"}));
  const std::string text = history_text();
  EXPECT_NE(text.find(R"("tool_calls": [
      {
        "tool": "t",
        "args": null,
        "result": "",
        "duration_ms": 0,
        "approved_by": "user",
        "extra": [
          1
        ]
      }
    ],
    "mood": "happy",
    "pinned": {
      "at": 3,
      "by": [
        "me"
      ]
    }
  }
])"),
            std::string::npos)
      << text;
  auto again = history::read_history();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)[1], (*loaded)[0]) << "read back as it was read";
}

// The stored text of an entry whose one tool call has `args` as given.
std::string entry_text(const std::string& id, const std::string& args) {
  return R"({"id": ")" + id +
         R"(", "timestamp": "t", "content_type": "text", "context_preview": "", "query": "q",
             "response": "r", "tool_calls": [{"tool": "t", "args": )" +
         args + R"(, "result": "", "duration_ms": 1, "approved_by": "user"}]})";
}

TEST_F(HistoryTest, AnEntryNestedTooDeepIsLeftOutAndTheOthersStay) {
  // 20,000 levels of arguments (40 KB): copying or printing them would
  // overflow the stack.
  std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
  put_history("[" + entry_text("a", "{}") + ",\n" + entry_text("deep", deep) + ",\n" +
              entry_text("b", "[1]") + "]");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(history::delete_session("a").has_value());
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
  EXPECT_EQ(history_text().find("[[["), std::string::npos);

  // Arguments as deep as any reader accepts are kept, and written in a form
  // that grows with their size, not with the square of their depth.
  Json args = 1;
  for (std::size_t level = 0; level < base::json::kMaxDepth; ++level) args = Json{{"k", args}};
  SessionEntry kept = entry("kept");
  kept.tool_calls.push_back(
      {.tool = "t", .args = args, .result = "", .duration_ms = 0, .approved_by = "auto"});
  ASSERT_TRUE(history::save_session(kept, 50).has_value());
  EXPECT_LT(history_text().size(), 3 * args.dump().size());
  auto loaded = history::read_history();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], kept);
}

// The history near its size bound: every save lands, the file never
// outgrows what a read accepts, the oldest entries go first, and an answer
// too large to fit alone is kept cut, with the note. At the real bound,
// with answers of 16 MiB and one of 70 MiB.
TEST_F(HistoryTest, AHistoryNearItsLimitAlwaysHasRoomForTheNewestAnswer) {
  for (int i = 0; i < 5; ++i) {
    SessionEntry big = entry("big" + std::to_string(i));
    big.response = std::string(16u << 20, static_cast<char>('a' + i));
    auto kept = history::save_session(big, 50);
    ASSERT_TRUE(kept.has_value()) << i << ": " << kept.error();
    EXPECT_LE(history_text().size(), history::kHistoryLimit);
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"big4", "big3", "big2"})) << "the newest, in order";

  SessionEntry huge = entry("huge");
  huge.response = std::string(70u << 20, 'h');
  ASSERT_TRUE(history::save_session(huge, 50).has_value());
  EXPECT_LE(history_text().size(), history::kHistoryLimit);
  auto loaded = history::read_history();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_TRUE(loaded->front().response.ends_with(history::kCutNote));
  EXPECT_GT(loaded->front().response.size(), history::kHistoryLimit - 4096);
  ASSERT_TRUE(history::save_session(entry("after"), 50).has_value());
  EXPECT_EQ(ids().front(), "after");
}

// The rule every save applies, at a small bound: whatever an entry holds,
// the text fits, reads back, keeps the newest entries, and cuts the newest
// one's largest texts from their end, at whole characters.
TEST_F(HistoryTest, TheNewestEntryIsCutToFitWhateverItHolds) {
  const std::size_t limit = 64u << 10;
  const std::string huge(limit + 100, 'x');
  const std::string controls(limit / 4, '\x01');  // six bytes each, written
  const std::string mixed = [&] {
    std::string text;
    while (text.size() < limit) text += "\xff\"é☕\n";
    return text;
  }();
  using Text = std::function<std::string&(SessionEntry&)>;
  const Text response = [](SessionEntry& e) -> std::string& { return e.response; };
  const Text query = [](SessionEntry& e) -> std::string& { return e.query; };
  const Text result = [](SessionEntry& e) -> std::string& { return e.tool_calls.at(0).result; };
  auto with_call = [](SessionEntry& e) {
    e.tool_calls.push_back({.tool = "run",
                            .args = Json::object(),
                            .result = "ok",
                            .duration_ms = 1,
                            .approved_by = "user"});
  };
  struct Case {
    const char* what;
    std::function<void(SessionEntry&)> grow;
    Text cut;           // the text that is cut, if one is
    bool whole_prefix;  // what is kept is the text's beginning, byte for byte
  };
  const std::vector<Case> cases = {
      {"a long answer", [&](SessionEntry& e) { e.response = huge; }, response, true},
      {"an answer of control characters", [&](SessionEntry& e) { e.response = controls; }, response,
       true},
      {"quotes, accents and stray bytes", [&](SessionEntry& e) { e.response = mixed; }, response,
       false},
      {"a long question", [&](SessionEntry& e) { e.query = huge; }, query, true},
      {"a long tool result",
       [&](SessionEntry& e) {
         with_call(e);
         e.tool_calls[0].result = huge;
       },
       result, true},
      {"a long answer and a long question",
       [&](SessionEntry& e) {
         e.response = huge;
         e.query = huge.substr(0, limit / 2);
       },
       response, true},
      {"a tool's arguments too large to keep",
       [&](SessionEntry& e) {
         with_call(e);
         e.tool_calls[0].args = Json{{"text", huge}};
       },
       nullptr, false},
      {"keys of a newer version too large to keep, and a huge id",
       [&](SessionEntry& e) {
         e.id = huge;
         e.unknown_keys = Json{{"attachment", huge}};
       },
       nullptr, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    SessionEntry large = entry("large");
    test.grow(large);
    const SessionEntry given = large;
    std::vector<SessionEntry> list{large, entry("older"), entry("oldest")};
    std::string text = history::fitted_text(list, limit);
    EXPECT_LE(text.size(), limit);
    put_history(text);
    auto read = history::read_history();
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_FALSE(read->empty());
    EXPECT_EQ(read->size(), list.size());
    SessionEntry& stored = read->front();
    if (test.cut) {
      std::string& kept = test.cut(stored);
      ASSERT_TRUE(kept.ends_with(history::kCutNote));
      std::string_view body(kept.data(), kept.size() - history::kCutNote.size());
      EXPECT_GT(body.size(), limit / 16) << "as much as fits is kept";
      SessionEntry original = given;
      if (test.whole_prefix) EXPECT_EQ(test.cut(original).compare(0, body.size(), body), 0);
    } else if (!stored.tool_calls.empty()) {
      EXPECT_TRUE(stored.tool_calls[0].args.is_string());
      EXPECT_EQ(stored.tool_calls[0].result, "ok");
    } else {
      EXPECT_TRUE(stored.id.ends_with(history::kCutNote));
    }
  }

  // Older entries go first; a list that fits is written whole.
  std::vector<SessionEntry> list;
  for (int i = 0; i < 40; ++i) {
    SessionEntry e = entry("e" + std::to_string(i));
    e.response = std::string(4000, 'r');
    list.push_back(e);
  }
  std::vector<SessionEntry> all = list;
  std::string text = history::fitted_text(list, limit);
  EXPECT_LE(text.size(), limit);
  ASSERT_GT(list.size(), 5u);
  ASSERT_LT(list.size(), 40u);
  EXPECT_TRUE(std::equal(list.begin(), list.end(), all.begin()));
  std::vector<SessionEntry> fits(all.begin(), all.begin() + 3);
  put_history(history::fitted_text(fits, limit));
  EXPECT_EQ(ids(), (std::vector<std::string>{"e0", "e1", "e2"}));
}

TEST_F(HistoryTest, DeleteRemovesEveryEntryWithExactlyThatId) {
  for (const char* id : {"a", "dup", "b", "dup", "Dup", "c"})
    ASSERT_TRUE(history::save_session(entry(id), 50).has_value());
  ASSERT_TRUE(history::delete_session("dup").has_value());
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "Dup", "b", "a"}));

  std::string before = history_text();
  ASSERT_TRUE(history::delete_session("missing").has_value());
  EXPECT_EQ(history_text(), before);

  ASSERT_TRUE(history::clear_history().has_value());
  EXPECT_EQ(history_text(), "[]");
  auto read = history::read_history();
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

TEST_F(HistoryTest, WithoutTheFolderDeleteAndClearSucceedAndCreateNothing) {
  EXPECT_TRUE(history::delete_session("a").has_value());
  EXPECT_TRUE(history::clear_history().has_value());
  EXPECT_FALSE(fs::exists(folder()));
  auto read = history::read_history();
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

TEST_F(HistoryTest, RealWriteFailuresKeepTheirSentence) {
  // A folder where the history file should be: no write can replace it.
  fs::create_directories(history_file());
  auto cleared = history::clear_history();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error(), "The history could not be cleared: Is a directory.");
  auto saved = history::save_session(entry("a"), 50);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "The history file could not be read, so it was left as it is.");
  EXPECT_TRUE(fs::is_directory(history_file()));
}

// How a turn ends, on every path that keeps its exchange: the entry is in
// the file by the time the closing event goes out, and a save that failed is
// said in that event, with the file (or what stands in its place) untouched.
TEST_F(HistoryTest, ATurnEndsOnlyAfterItsSaveAndSaysASaveThatFailed) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::optional<std::string> error;
    std::string event;  // the closing event as the page gets it
    bool saved;
  };
  const std::string kSaved = "\"ai-done\" null";
  const std::vector<Case> cases = {
      {"a first answer (no folder yet)", [] {}, std::nullopt, kSaved, true},
      {"an answer after others", [this] { put_history("[]"); }, std::nullopt, kSaved, true},
      {"a failed turn", [] {}, "The model went away.", R"("ai-error" "The model went away.")",
       true},
      {"a damaged history", [this] { put_history("{not a list"); }, std::nullopt,
       R"("ai-done" {"not_saved":"The history file could not be read, so it was left as it is."})",
       false},
      {"a failed turn over a damaged history", [this] { put_history("[1,"); }, "Cut off.",
       R"("ai-error" "Cut off. The history file could not be read, so it was left as it is.")",
       false},
      {"a file where the folder should be",
       [this] {
         fs::create_directories(folder().parent_path());
         ASSERT_TRUE(base::files::write_atomic(folder(), "x").has_value());
       },
       std::nullopt,
       R"("ai-done" {"not_saved":"The history could not be saved: Not a directory."})", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    std::error_code ignored;
    fs::remove_all(root_ / "xdg", ignored);
    test.prepare();
    auto before = base::files::read_all(fs::is_directory(folder()) ? history_file() : folder());
    std::vector<std::string> events;
    bool saved_when_closed = false;
    history::end_turn(
        entry("new"), 50,
        [&](std::string_view event, const Json& payload) {
          events.push_back(fmt::format("\"{}\" {}", event, payload.dump()));
          const auto now = ids();
          saved_when_closed = !now.empty() && now.front() == "new";
        },
        test.error);
    EXPECT_EQ(events, std::vector<std::string>{test.event});
    EXPECT_EQ(saved_when_closed, test.saved);
    if (!test.saved) {
      auto after = base::files::read_all(fs::is_directory(folder()) ? history_file() : folder());
      EXPECT_EQ(after, before) << "what was there is left as it was";
    }
  }
}

// A save that waits past its patience for another process's lock does not
// end the turn as saved.
TEST_F(HistoryTest, ATurnWhoseSaveFindsTheHistoryLockedSaysSo) {
  fs::create_directories(folder());
  put_history("[]");
  auto held = base::files::FileLock::acquire(folder() / "history.lock", std::chrono::seconds(1));
  ASSERT_TRUE(held.has_value());
  std::vector<std::string> events;
  history::end_turn(entry("late"), 50, [&](std::string_view event, const Json& payload) {
    events.push_back(fmt::format("{} {}", event, payload.dump()));
  });
  EXPECT_EQ(
      events,
      std::vector<std::string>{
          R"(ai-done {"not_saved":"The history could not be saved: Another process kept it locked."})"});
  EXPECT_EQ(history_text(), "[]");
}

// A pipe or a device in the history file's place is neither waited on nor
// read whole; it reads as no history and is left in place.
TEST_F(HistoryTest, AHistoryFileThatIsNoRegularFileIsNeitherReadNorReplaced) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool pipe;
  };
  const std::vector<Case> cases = {
      {"a named pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true},
      {"a link to an endless device",
       [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, false},
  };
  fs::create_directories(folder());
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    fs::remove(history_file());
    test.make(history_file());
    auto bounded = [&](auto call) {
      auto future = std::async(std::launch::async, call);
      if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited on the file";
        if (test.pipe) ::close(::open(history_file().c_str(), O_WRONLY | O_NONBLOCK));
      }
      return future.get();
    };
    EXPECT_TRUE(bounded([] { return history::load_history(); }).empty());
    auto read = bounded([] { return history::read_history(); });
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with("The history file could not be read (Not a regular file)"))
        << read.error();
    auto saved = bounded([] { return history::save_session(entry("a"), 50); });
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "The history file could not be read, so it was left as it is.");
    EXPECT_TRUE(fs::is_fifo(history_file()) || fs::is_symlink(history_file()));
  }
}

// The program and tarvik-ipc (or two instances) change the same history:
// each delete runs in its own process, all at once. A delete that answered
// success stays done (no other process writes its entry back), and one that
// gave up waiting for its turn says so and changed nothing.
TEST_F(HistoryTest, ParallelDeletesFromSeveralProcessesLoseNothing) {
  constexpr int kProcesses = 20;
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_TRUE(history::save_session(entry(fmt::format("keep-{}", i)), 1000).has_value());
    ASSERT_TRUE(history::save_session(entry(fmt::format("drop-{}", i)), 1000).has_value());
  }
  struct Run {
    std::mutex lock;
    std::string output;
  };
  std::vector<std::unique_ptr<Run>> runs;
  std::vector<base::process::Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    auto* run = runs.emplace_back(std::make_unique<Run>()).get();
    base::process::Spec spec{
        .program = TARVIK_IPC_PATH,
        .args = {"delete_session", fmt::format(R"({{"id":"drop-{}"}})", i)},
        .set_env = {{"XDG_CONFIG_HOME", (root_ / "xdg").string()}},
        .unset_env = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"},
        .input = base::process::Stdio::kNull,
        .on_output =
            [run](std::string_view chunk) {
              std::lock_guard guard(run->lock);
              run->output.append(chunk);
            },
    };
    auto child = base::process::Child::start(std::move(spec));
    ASSERT_TRUE(child.has_value()) << child.error();
    children.push_back(std::move(*child));
  }
  std::vector<std::string> expected;
  int done = 0;
  for (int i = kProcesses - 1; i >= 0; --i) {
    auto& child = children[static_cast<std::size_t>(i)];
    ASSERT_TRUE(child.wait_for(std::chrono::seconds(60)).has_value());
    ASSERT_TRUE(child.wait_for_streams(std::chrono::seconds(10)));
    std::lock_guard guard(runs[static_cast<std::size_t>(i)]->lock);
    const std::string& output = runs[static_cast<std::size_t>(i)]->output;
    if (output == "OK null\n") {
      ++done;
    } else {
      // Only a machine too busy to finish the others' turns in time.
      EXPECT_EQ(output, "ERR The history could not be saved: Another process kept it locked.\n");
      expected.push_back(fmt::format("drop-{}", i));
    }
    expected.push_back(fmt::format("keep-{}", i));
  }
  EXPECT_GT(done, 0);
  EXPECT_EQ(ids(), expected);
}

TEST_F(HistoryTest, ConcurrentSavesKeepEveryEntryInTheOrderTheyLanded) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i)
          (void)history::save_session(entry(fmt::format("{}-{}", t, i)), 1000);
      });
    }
  }
  auto saved = ids();
  ASSERT_EQ(saved.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(std::set<std::string>(saved.begin(), saved.end()).size(), saved.size());
  // Newest first: each thread's later saves come before its earlier ones.
  std::vector<int> last_seen(kThreads, kEach);
  for (const auto& id : saved) {
    int thread = std::stoi(id.substr(0, id.find('-')));
    int index = std::stoi(id.substr(id.find('-') + 1));
    EXPECT_LT(index, last_seen[thread]) << id;
    last_seen[thread] = index;
  }
}

TEST_F(HistoryTest, AuditLineHasSortedKeysCompactFormAndATimeStamp) {
  history::append_audit_log(
      {.tool = "read_file",
       .args = *base::json::parse_strict(R"({"b": {"d": [], "c": 1}, "a": "x\ny"})"),
       .result = "done ☕",
       .duration_ms = 12,
       .approved_by = "user"});
  history::append_audit_log(
      {.tool = "t", .args = Json::array(), .result = "", .duration_ms = 0, .approved_by = "auto"});
  auto text = base::files::read_all(folder() / "audit.log");
  ASSERT_TRUE(text.has_value());
  std::istringstream lines(*text);
  const std::vector<std::string> expected_starts = {
      R"({"approved_by":"user","args":{"a":"x\ny","b":{"c":1,"d":[]}},"duration_ms":12,"result":"done ☕",)"
      R"("tool":"read_file","ts":")",
      R"({"approved_by":"auto","args":[],"duration_ms":0,"result":"","tool":"t","ts":")",
  };
  for (const auto& start : expected_starts) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_TRUE(line.starts_with(start) && line.ends_with("\"}")) << line;
    std::string stamp = line.substr(start.size(), line.size() - start.size() - 2);
    EXPECT_TRUE(time_stamp_shaped(stamp)) << stamp;
  }
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_EQ(lines.peek(), EOF);
  struct stat info;
  ASSERT_EQ(::stat((folder() / "audit.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HistoryTest, ConcurrentAuditAppendsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          history::append_audit_log({.tool = fmt::format("tool-{}", t),
                                     .args = Json{{"i", i}},
                                     .result = std::string(64 * 1024, static_cast<char>('a' + t)),
                                     .duration_ms = 1,
                                     .approved_by = "auto"});
        }
      });
    }
  }
  auto text = base::files::read_all(folder() / "audit.log");
  ASSERT_TRUE(text.has_value());
  std::istringstream lines(*text);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto value = base::json::parse_strict(line);
    ASSERT_TRUE(value.has_value()) << "line " << count;
    EXPECT_EQ((*value)["result"].get<std::string>().size(), 64u * 1024);
  }
  EXPECT_EQ(count, kThreads * kEach);
}

TEST(HistoryTimeTest, TimeStampsUseTheFewestExactFractionDigits) {
  using namespace std::chrono;
  const sys_days day = year{2025} / March / 1;
  const auto at = day + 8h + 15min + 30s;
  struct Case {
    system_clock::time_point time;
    const char* text;
  };
  const std::vector<Case> cases = {
      {at, "2025-03-01T08:15:30+00:00"},
      {at + 123ms, "2025-03-01T08:15:30.123+00:00"},
      {at + 100ms, "2025-03-01T08:15:30.100+00:00"},
      {at + 123456us, "2025-03-01T08:15:30.123456+00:00"},
      {at + 1us, "2025-03-01T08:15:30.000001+00:00"},
      {at + 123456789ns, "2025-03-01T08:15:30.123456789+00:00"},
      {at + 5ns, "2025-03-01T08:15:30.000000005+00:00"},
      {sys_days{year{1970} / January / 1}, "1970-01-01T00:00:00+00:00"},
      {sys_days{year{2024} / December / 31} + 23h + 59min + 59s + 999999999ns,
       "2024-12-31T23:59:59.999999999+00:00"},
      {sys_days{year{1969} / December / 31} + 23h + 59min + 59s + 500ms,
       "1969-12-31T23:59:59.500+00:00"},
      {sys_days{year{2024} / February / 29}, "2024-02-29T00:00:00+00:00"},
  };
  for (const auto& test : cases) EXPECT_EQ(history::format_iso(test.time), test.text);
}

TEST(HistoryIdTest, SessionIdsAreDistinctLowerCaseVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = history::new_session_id();
    ASSERT_TRUE(follows(id, "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx")) << id;
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
