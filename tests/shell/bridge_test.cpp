// The page bridge over the headless shell: what a page's message leads to,
// what goes back into which page, and who receives an event.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/endpoints.h"
#include "base/sync.h"
#include "config/config.h"
#include "shell/context.h"
#include "shell/headless.h"
#include "shell/windows.h"

namespace {

using shell::Json;
using shell::bridge::PageRef;

struct Sent {
  PageRef page;
  Json message;  // what the page's __TARVIK_RECEIVE__ is called with
};

// Turns a script from the bridge back into the message it hands the page.
Json message_of(const std::string& script) {
  const std::string call = "window.__TARVIK_RECEIVE__(";
  std::size_t start = script.rfind(call);
  EXPECT_NE(start, std::string::npos) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  start += call.size();
  return Json::parse(script.substr(start, script.size() - start - 2));
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : bridge_(app_, shell::resolved_permission_table(),
                [this](const PageRef& page, std::string script) {
                  std::lock_guard lock(mutex_);
                  sent_.push_back({page, message_of(script)});
                  arrived_.notify_all();
                }) {
    app_.create_windows(shell::configured_windows());
    (void)app_.create_window({.label = "hud", .title = "hud"});
  }

  // Sends a call as the page of `window` and answers the reply it got.
  Json call(const std::string& window, const std::string& command, Json args = Json::object(),
            const std::string& uri = "tarvik://localhost/index.html") {
    std::int64_t id = next_id_++;
    Json message = {{"id", id}, {"cmd", command}, {"args", std::move(args)}};
    std::size_t before = count();
    bridge_.receive(page(window), uri, message.dump());
    return wait_for_reply(before, id);
  }

  Json wait_for_reply(std::size_t after, std::int64_t id) {
    std::unique_lock lock(mutex_);
    Json found;
    arrived_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (std::size_t i = after; i < sent_.size(); ++i)
        if (sent_[i].message["kind"] == "reply" && sent_[i].message["id"] == id) {
          found = sent_[i].message;
          return true;
        }
      return false;
    });
    return found;
  }

  static PageRef page(const std::string& window) { return PageRef{.window = window, .load = 1}; }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  std::vector<Sent> sent_since(std::size_t index) {
    std::lock_guard lock(mutex_);
    return {sent_.begin() + static_cast<std::ptrdiff_t>(index), sent_.end()};
  }

  shell::HeadlessApp app_;
  shell::bridge::Bridge bridge_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Sent> sent_;
  std::int64_t next_id_ = 1;
};

TEST_F(BridgeTest, ProgramCommandsReachTheHandlerUntouchedAndTheAnswerGoesBackToTheCaller) {
  std::vector<shell::Invocation> seen;
  bridge_.set_command_handler([&](shell::Invocation invocation, shell::Reply reply) {
    seen.push_back(invocation);
    if (invocation.command == "later") {
      // Answered from another thread, after the handler returned.
      std::thread([reply] { reply.ok(Json{{"late", true}}); }).detach();
    } else if (invocation.command == "broken") {
      reply.error("That went wrong.");
    } else {
      reply.ok(invocation.args);
    }
  });
  Json args = {{"someKey", {1, 2}}, {"text", "Grüße \u2028"}};
  EXPECT_EQ(call("hud", "get_config", args),
            (Json{{"kind", "reply"}, {"id", 1}, {"ok", true}, {"value", args}}));
  EXPECT_EQ(call("settings", "broken"),
            (Json{{"kind", "reply"}, {"id", 2}, {"ok", false}, {"error", "That went wrong."}}));
  EXPECT_EQ(call("overlay", "later")["value"], (Json{{"late", true}}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].window, "hud");
  EXPECT_EQ(seen[0].command, "get_config");
  EXPECT_EQ(seen[0].args, args);
  EXPECT_EQ(seen[1].args, Json::object());  // no args member: an empty object
}

TEST_F(BridgeTest, ShellCommandsAnswerAsTheirRulesSay) {
  struct Case {
    const char* window;
    const char* command;
    Json args;
    bool ok;
    const char* error_part;  // for failures
  };
  const Case cases[] = {
      {"settings", "plugin:window|hide", {{"label", "settings"}}, true, ""},
      {"overlay", "plugin:window|hide", {{"label", "nowhere"}}, false, "nowhere"},
      {"settings", "plugin:window|close", {{"label", "settings"}}, false, "plugin:window|close"},
      {"overlay",
       "plugin:window|title",
       {{"label", "overlay"}},
       false,
       "plugin:window|title is not available in Tarvik."},
      {"overlay",
       "plugin:global-shortcut|register",
       {{"shortcut", "x"}},
       false,
       "plugin:global-shortcut|register"},
      {"popup",
       "plugin:event|listen",
       {{"event", "x"}, {"handler", 1}},
       false,
       "plugin:event|listen"},
      {"overlay", "plugin:event|listen", {{"handler", 1}}, false, "`event`"},
      {"overlay", "plugin:event|listen", {{"event", "x"}, {"handler", "one"}}, false, "`handler`"},
      {"overlay",
       "plugin:event|listen",
       {{"event", "x"}, {"handler", 1}, {"target", {{"kind", "App"}}}},
       false,
       "App"},
      {"overlay", "plugin:shell|open", {{"path", "https://example.com/a?b=c"}}, true, ""},
      // Refused by the opener itself, after the rule let them through.
      {"overlay", "plugin:shell|open", {{"path", "https://example.com/a b"}}, false, "white space"},
      {"overlay",
       "plugin:shell|open",
       {{"path", "https://example.com/a\nb"}},
       false,
       "a control character"},
      // The attachment parameters never reach the mail program.
      {"overlay",
       "plugin:shell|open",
       {{"path", "mailto:a@example.com?subject=Hi&attach=/etc/passwd&Attachment=%2Fx&body=b"}},
       true,
       ""},
      {"overlay",
       "plugin:shell|open",
       {{"path", "file:///etc/passwd"}},
       false,
       R"((https?://\w+))"},
      {"overlay", "plugin:shell|open", Json::object(), false, "`path`"},
      {"welcome", "plugin:window|start_dragging", {{"label", "welcome"}}, true, ""},
      {"welcome", "plugin:window|internal_toggle_maximize", {{"label", "welcome"}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command + " " + c.args.dump());
    Json reply = call(c.window, c.command, c.args);
    ASSERT_TRUE(reply.is_object()) << "no reply";
    EXPECT_EQ(reply["ok"], c.ok);
    if (!c.ok) {
      EXPECT_NE(reply["error"].get<std::string>().find(c.error_part), std::string::npos) << reply;
    }
  }
  EXPECT_EQ(app_.opened_urls(),
            (std::vector<std::string>{"https://example.com/a?b=c",
                                      "mailto:a@example.com?subject=Hi&body=b"}));
  auto settings = app_.operations("settings");
  EXPECT_NE(std::find(settings.begin(), settings.end(), "hide"), settings.end());
  auto welcome = app_.operations("welcome");
  EXPECT_NE(std::find(welcome.begin(), welcome.end(), "start_dragging"), welcome.end());
  EXPECT_NE(std::find(welcome.begin(), welcome.end(), "toggle_maximize"), welcome.end());
}

TEST_F(BridgeTest, EventsReachSubscriptionsByScope) {
  auto listen = [&](const std::string& window, int handler, Json target) {
    Json args = {{"event", "changed"}, {"handler", handler}};
    if (!target.is_null()) args["target"] = target;
    Json reply = call(window, "plugin:event|listen", args);
    EXPECT_TRUE(reply["ok"].get<bool>()) << reply;
    return reply["value"].get<std::uint64_t>();
  };
  listen("overlay", 1, nullptr);                                       // Any (default)
  listen("settings", 2, {{"kind", "Window"}, {"label", "settings"}});  // its own window
  listen("hud", 3, {{"kind", "Window"}, {"label", "overlay"}});        // another window
  listen("welcome", 4, {{"kind", "Any"}});
  call("main", "plugin:event|listen", {{"event", "other"}, {"handler", 5}});

  struct Case {
    std::optional<std::string> to;
    std::vector<std::pair<std::string, int>> receivers;  // window, handler
  };
  const Case cases[] = {
      {std::nullopt, {{"overlay", 1}, {"settings", 2}, {"hud", 3}, {"welcome", 4}}},
      {"settings", {{"overlay", 1}, {"settings", 2}, {"welcome", 4}}},
      {"overlay", {{"overlay", 1}, {"hud", 3}, {"welcome", 4}}},
      {"main", {{"overlay", 1}, {"welcome", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to.value_or("(every window)"));
    std::size_t before = count();
    if (c.to)
      bridge_.emit_to(*c.to, "changed", Json{{"n", 7}});
    else
      bridge_.emit("changed", Json{{"n", 7}});
    std::vector<std::pair<std::string, int>> got;
    for (const auto& sent : sent_since(before)) {
      EXPECT_EQ(sent.message["kind"], "event");
      EXPECT_EQ(sent.message["event"]["event"], "changed");
      EXPECT_EQ(sent.message["event"]["payload"], (Json{{"n", 7}}));
      got.emplace_back(sent.page.window, sent.message["handler"].get<int>());
    }
    EXPECT_EQ(got, c.receivers);
  }
}

TEST_F(BridgeTest, UnlistenedAndForgottenSubscriptionsReceiveNothingAndOrderIsKept) {
  Json first = call("overlay", "plugin:event|listen", {{"event", "tick"}, {"handler", 1}});
  call("settings", "plugin:event|listen", {{"event", "tick"}, {"handler", 2}});
  call("welcome", "plugin:event|listen", {{"event", "tick"}, {"handler", 3}});

  std::size_t before = count();
  for (int i = 0; i < 5; ++i) bridge_.emit_to("welcome", "tick", i);
  std::vector<int> order;
  for (const auto& sent : sent_since(before))
    if (sent.page.window == "welcome") order.push_back(sent.message["event"]["payload"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

  // The subscription id is checked together with the event name.
  EXPECT_TRUE(call("overlay", "plugin:event|unlisten",
                   {{"event", "other"}, {"eventId", first["value"]}})["ok"]);
  EXPECT_TRUE(call("overlay", "plugin:event|unlisten",
                   {{"event", "tick"}, {"eventId", first["value"]}})["ok"]);
  bridge_.forget_window("settings");
  before = count();
  bridge_.emit("tick", nullptr);
  auto after = sent_since(before);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].page.window, "welcome");
}

TEST_F(BridgeTest, MessagesFromOtherPagesAndMalformedMessagesCallNothing) {
  int handled = 0;
  bridge_.set_command_handler([&](shell::Invocation, shell::Reply reply) {
    ++handled;
    reply.ok();
  });
  const char* foreign[] = {"http://127.0.0.1:8000/index.html", "tarvik://evil.example/index.html",
                           "about:blank", "file:///tmp/index.html", ""};
  for (const char* uri : foreign) {
    bridge_.receive(page("overlay"), uri, R"({"id":1,"cmd":"get_config","args":{}})");
    bridge_.receive(page("overlay"), uri,
                    R"({"id":2,"cmd":"plugin:shell|open","args":{"path":"https://example.com"}})");
  }
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(app_.opened_urls().empty());

  // Without an id nothing can be answered; with one, the page is told.
  for (const char* text :
       {"not json", "[1,2]", R"({"cmd":"get_config"})", R"({"id":"7","cmd":"x"})"})
    bridge_.receive(page("overlay"), shell::bridge::kPageAddress, text);
  EXPECT_EQ(count(), 0u);
  bridge_.receive(page("overlay"), shell::bridge::kPageAddress,
                  R"({"id":9,"cmd":"get_config","args":[1]})");
  bridge_.receive(page("overlay"), shell::bridge::kPageAddress, R"({"id":10,"args":{}})");
  auto replies = sent_since(0);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].message["id"], 9);
  EXPECT_EQ(replies[0].message["ok"], false);
  EXPECT_EQ(replies[1].message["id"], 10);
  EXPECT_EQ(handled, 0);
}

TEST_F(BridgeTest, TheDevelopmentServersPagesAreHeardOnlyInADevelopmentBuild) {
  int handled = 0;
  bridge_.set_command_handler([&](shell::Invocation, shell::Reply reply) {
    ++handled;
    reply.ok();
  });
  const char* development_page = "http://localhost:5173/index.html";
  // The shipped build: the development server is a page like any other.
  bridge_.receive(page("overlay"), development_page, R"({"id":1,"cmd":"get_config","args":{}})");
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(count(), 0u);
  EXPECT_FALSE(shell::build_shell_context().config.load_from_development_server)
      << "a build configured without TARVIK_DEVELOPMENT never loads from the development server";

  bridge_.accept_development_server("http://localhost:5173/");
  EXPECT_EQ(call("overlay", "get_config", Json::object(), development_page)["ok"], true);
  EXPECT_EQ(handled, 1);
  // Only that origin: another port, another host, https, a look-alike host.
  for (const char* uri :
       {"http://localhost:51730/index.html", "http://localhost:5174/index.html",
        "https://localhost:5173/index.html", "http://localhost:5173.evil.example/index.html",
        "http://127.0.0.2:5173/index.html", "ws://localhost:5173/"})
    bridge_.receive(page("overlay"), uri, R"({"id":5,"cmd":"get_config","args":{}})");
  EXPECT_EQ(handled, 1);
  // The embedded pages still count.
  EXPECT_EQ(call("overlay", "get_config")["ok"], true);
  EXPECT_EQ(handled, 2);
}

TEST_F(BridgeTest, EveryCallWithAnIdGetsExactlyOneReplyEvenWhenItCannotBeRead) {
  std::vector<shell::Invocation> seen;
  bridge_.set_command_handler([&](shell::Invocation invocation, shell::Reply reply) {
    seen.push_back(invocation);
    reply.ok(invocation.args);
  });
  const std::string unreadable = "The page sent a message that could not be read: ";
  const std::string deep = std::string(150'000, '[') + std::string(150'000, ']');
  struct Case {
    std::int64_t id;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {21, R"({"id":21,"cmd":"echo","args":{"a":})", unreadable + "the text is not valid JSON."},
      {22, R"({"id":22,"cmd":"echo","args":{"a":1,"a":2}})", unreadable + "duplicate field `a`."},
      {23, R"({"id":23,"cmd":"echo","args":{"v":)" + deep + "}}",
       unreadable + "the JSON nests deeper than 256 levels."},
      // The id after a member that breaks the text.
      {24, "{\"cmd\":\"echo\",\"args\":{\"t\":\"\xff\"}, \"id\" : 24 }",
       unreadable + "the text is not valid JSON."},
      {-3, R"({"id": -3 , "cmd": "echo", "args": [)", unreadable + "the text is not valid JSON."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.id);
    std::size_t before = count();
    bridge_.receive(page("overlay"), shell::bridge::kPageAddress, test.text);
    auto replies = sent_since(before);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].page.window, "overlay");
    EXPECT_EQ(replies[0].message,
              (Json{{"kind", "reply"}, {"id", test.id}, {"ok", false}, {"error", test.error}}));
  }
  EXPECT_TRUE(seen.empty());

  // No reply where the id cannot be told for sure: a wrong one would settle
  // some other call of the page.
  for (const char* text : {R"({"id":5)", R"({"id":5.5,"cmd":)", R"({"id":"5","cmd":)",
                           R"({"args":{"id":5},"cmd":)", R"([{"id":5},)", R"({"id":05,"x":)"})
    bridge_.receive(page("overlay"), shell::bridge::kPageAddress, text);
  EXPECT_EQ(count(), std::size(cases));

  // Half an emoji, as a page's JSON.stringify writes it, reads as U+FFFD.
  std::size_t before = count();
  bridge_.receive(page("overlay"), shell::bridge::kPageAddress,
                  R"({"id":30,"cmd":"echo","args":{"text":"Cut \ud83d"}})");
  EXPECT_EQ(wait_for_reply(before, 30)["value"], (Json{{"text", "Cut \xEF\xBF\xBD"}}));
  ASSERT_EQ(seen.size(), 1u);
}

TEST(BridgeScripts, RepliesKeepTheKeyOrderOfTheAnswer) {
  shell::Answer answer = shell::Answer::object();
  answer["zeta"] = 1;
  answer["alpha"] = shell::Answer{{"y", 1}, {"x", 2}};
  EXPECT_EQ(shell::bridge::reply_script(4, answer),
            "window.__TARVIK_RECEIVE__ && window.__TARVIK_RECEIVE__("
            R"({"kind":"reply","id":4,"ok":true,"value":{"zeta":1,"alpha":{"y":1,"x":2}}});)");
}

TEST(BridgeScripts, ScriptTextStaysOneExpressionWhateverThePayloadHolds) {
  // Line and paragraph separators, quotes and invalid UTF-8 are all escaped.
  std::string script = shell::bridge::event_script(3, "ev", 4, Json("a\u2028b\"c</script>\xff"));
  for (unsigned char c : script) EXPECT_LT(c, 0x80);
  EXPECT_EQ(script.find('\n'), std::string::npos);
  std::string globals = shell::bridge::page_globals_script("we\"ird");
  EXPECT_NE(globals.find(R"(label: "we\"ird")"), std::string::npos);
}

TEST(BridgeScripts, ThePageLearnsTheBuildsHostedAddressFromTheSameValueAsTheSettings) {
  std::string hosted = base::endpoints::built_in().hosted_fallback;
  EXPECT_EQ(config::default_managed_endpoint(), hosted);
  EXPECT_NE(shell::bridge::page_globals_script("settings").find("hosted: \"" + hosted + "\""),
            std::string::npos);
}

}  // namespace
