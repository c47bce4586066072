// The program's own start on a real X server (its shell, web views, router
// and setup hook), signed in, with a loopback Ollama-kind model on the local
// port 11434 that streams a 100 KB Markdown answer in 1,000 pieces without a
// pause between them: the overlay's window keeps changing on screen while the
// answer comes in and renders (as an X client sees its pixels), and all of it
// shows within seconds of the last piece. The port is the test's alone: like
// every GUI test it holds the display's lock, and so does the only other test
// that plays Ollama there (cli.ask_providers); when another program holds it,
// the test runs again in a network of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "app/startup.h"
#include "app/window_manager.h"
#include "base/endpoints.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/fake/secret_store.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/testing.h"
#include "support/http_stub.h"
#include "support/long_answer.h"
#include "support/own_network.h"
#include "support/signed_out.h"

// Xlib last: its macros (Status, Bool, None) would clash above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace hooks = shell::gtk::testing;

constexpr int kOllamaPort = 11434;
constexpr std::size_t kPieces = 1000;

// When the pixels of one window changed, as an X client sees them, sampled
// on a connection of its own about every 25 ms.
class PixelWatch {
 public:
  explicit PixelWatch(unsigned long window) : window_(window) {
    thread_ = std::thread([this] { watch(); });
  }
  ~PixelWatch() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Clock::time_point> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  void watch() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    std::optional<std::size_t> last;
    while (!stopping_) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, window_, &attributes) &&
          attributes.map_state == IsViewable) {
        XImage* image = XGetImage(display, window_, 0, 0, attributes.width, attributes.height,
                                  AllPlanes, ZPixmap);
        if (image) {
          std::size_t hash = std::hash<std::string_view>()(
              std::string_view(image->data, static_cast<std::size_t>(image->bytes_per_line) *
                                                static_cast<std::size_t>(image->height)));
          XDestroyImage(image);
          if (last && *last != hash) {
            std::lock_guard lock(mutex_);
            changes_.push_back(Clock::now());
          }
          last = hash;
        }
      }
      std::this_thread::sleep_for(25ms);
    }
    XCloseDisplay(display);
  }

  unsigned long window_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Clock::time_point> changes_;
};

class OverlayStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-stream-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // A returning user whose model is the local Ollama.
    ASSERT_TRUE(base::files::write_atomic(
        root_ / "tarvik" / "config.json",
        R"({"provider":"ollama","ollama_base_url":"http://127.0.0.1:11434","default_model":"llama3.2",)"
        R"("vision_model":"","system_prompt":"Be brief.","reversal_threshold":3,"window_ms":600,)"
        R"("min_displacement":30,"cooldown_ms":2000,"capture_radius":350,"overlay_width":440,)"
        R"("overlay_height":520,"agent":"builtin","auto_dismiss_short_responses":false})"));
    ASSERT_TRUE(
        base::files::write_atomic(root_ / "tarvik" / "welcome_version", app::startup::kVersion));
    // Signed in, with a session fresh enough that nothing asks the network.
    auto account = std::make_shared<account::Account>(
        account::oauth::Clerk{.base = base::endpoints::current().identity,
                              .client_id = base::endpoints::current().client_id},
        std::make_shared<account::vault::Credentials>(
            std::make_shared<platform::fake::MemorySecretStore>()));
    ASSERT_TRUE(account->keep(account::Session{.refresh_token = "r",
                                               .email = "a@example.org",
                                               .name = "A",
                                               .verified_at = account::now_seconds()}));
    account::service::install(account);
  }
  void TearDown() override {
    // Signed in for this test only.
    test_support::sign_out_to(base::endpoints::current());
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path root_;
};

TEST_F(OverlayStreamTest, ALongAnswerInAThousandUnpacedPiecesKeepsTheOverlayDrawingAndShowsWhole) {
  const std::string answer = test_support::long_answer(kPieces * 100);
  std::unique_ptr<support::HttpStub> model;
  try {
    model = std::make_unique<support::HttpStub>(kOllamaPort);
  } catch (const std::exception& error) {
    // Something else here holds the port (a local Ollama, say): the test
    // runs again where the port is its own.
    if (support::in_own_network())
      GTEST_SKIP() << "the local Ollama port is taken even in a network of its own: "
                   << error.what();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto code =
        support::run_in_own_network(std::string(test->test_suite_name()) + "." + test->name());
    if (!code) GTEST_SKIP() << "the local Ollama port is taken on this machine: " << code.error();
    EXPECT_EQ(*code, 0) << "the test failed in a network of its own";
    return;
  }
  std::atomic<bool> streamed = false;
  Clock::time_point first_piece{}, last_piece{};
  model->on("GET", "/api/tags", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(200, R"({"models":[{"name":"llama3.2"}]})");
  });
  model->on("POST", "/api/chat", [&](const support::StubRequest&, support::StubWriter& reply) {
    if (!reply.start_chunked(200, {{"Content-Type", "application/x-ndjson"}})) return;
    first_piece = Clock::now();
    for (std::size_t at = 0; at < answer.size(); at += 100) {
      base::json::Json line = {
          {"message", {{"role", "assistant"}, {"content", answer.substr(at, 100)}}},
          {"done", false}};
      if (!reply.chunk(line.dump() + "\n")) return;
    }
    last_piece = Clock::now();
    reply.chunk(R"({"message":{"role":"assistant","content":""},"done":true})"
                "\n");
    reply.end_chunked();
    streamed = true;
  });

  std::string closing = base::json::Json(std::string(test_support::kLongAnswerClosing)).dump();
  std::optional<Clock::time_point> whole_at;
  std::vector<std::pair<Clock::time_point, long>> growth;
  std::vector<Clock::time_point> changes;
  std::thread checks;
  char program[] = "tarvik";
  char* arguments[] = {program, nullptr};
  int code = app::startup::run(
      1, arguments,
      {.assets = std::nullopt, .observe = [&](shell::gtk::GtkApp& app) {
         checks = std::thread([&] {
           auto value = [&](const std::string& script) {
             auto answered = hooks::evaluate(app, "overlay", script);
             return answered ? *answered : std::string();
           };
           auto until = [&](const std::string& script, std::chrono::seconds limit) {
             for (auto deadline = Clock::now() + limit; Clock::now() < deadline;
                  std::this_thread::sleep_for(100ms))
               if (value(script) == "true") return true;
             return false;
           };
           auto finish = [&] { app.exit(0); };
           if (!until("document.querySelector('input[aria-label=\"Message\"]') !== null", 60s)) {
             ADD_FAILURE() << "the overlay page did not start";
             return finish();
           }
           app::window_manager::show_overlay(app, 600, 300);
           auto overlay = app.window("overlay");
           auto window = overlay ? overlay->native_id() : Result<std::int64_t>(fail("no overlay"));
           if (!window) {
             ADD_FAILURE() << window.error();
             return finish();
           }
           PixelWatch watch(static_cast<unsigned long>(*window));
           value(R"JS((() => { const input = document.querySelector('input[aria-label="Message"]');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set
          .call(input, 'Write a long answer');
        input.dispatchEvent(new Event('input', { bubbles: true })); return 1; })())JS");
           until("!document.querySelector('button[title=\"Send (Enter)\"]').disabled", 10s);
           value(R"JS(document.querySelector('input[aria-label="Message"]').dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); 1)JS");
           // How much of the answer shows, until all of it does.
           const std::string shown =
               "(() => { const all = document.querySelectorAll("
               "'[class*=\"_assistantTurn_\"]'); const last = all[all.length - "
               "1]; if (!last) return 0; const text = last.textContent; return "
               "text.trimEnd().endsWith(" +
               closing + ") ? -text.length : text.length; })()";
           for (auto deadline = Clock::now() + 90s; Clock::now() < deadline;
                std::this_thread::sleep_for(200ms)) {
             long characters = std::atol(value(shown).c_str());
             if (characters != 0) growth.emplace_back(Clock::now(), characters);
             if (characters < 0) {
               whole_at = Clock::now();
               break;
             }
           }
           watch.stop();
           changes = watch.changes();
           finish();
         });
       }});
  if (checks.joinable()) checks.join();
  model.reset();
  EXPECT_EQ(code, 0);

  ASSERT_TRUE(streamed) << "the model was not asked, or its answer was cut";
  ASSERT_TRUE(whole_at) << "the whole answer did not show";
  auto ms = [](Clock::duration span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  };
  // The pixels while the answer came in and rendered: from the first piece to
  // the whole answer shown, the longest time the window stood still.
  Clock::time_point previous = first_piece;
  long still = 0, seen = 0;
  for (auto at : changes) {
    if (at < first_piece || at > *whole_at) continue;
    still = std::max<long>(still, ms(at - previous));
    previous = at;
    ++seen;
  }
  still = std::max<long>(still, ms(*whole_at - previous));
  long partial =
      std::count_if(growth.begin(), growth.end(), [](const auto& g) { return g.second > 0; });
  base::log::line("[test]",
                  "pieces sent in {} ms; whole answer shown {} ms after the last; {} changes on "
                  "screen, stood still at most {} ms; {} partial states seen",
                  ms(last_piece - first_piece), ms(*whole_at - last_piece), seen, still, partial);
  EXPECT_LT(ms(*whole_at - last_piece), 10000) << "the whole answer came late";
  EXPECT_GE(seen, 3) << "the overlay hardly changed on screen";
  EXPECT_LT(still, 3000) << "the overlay stood still on screen";
}

}  // namespace
