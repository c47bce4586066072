// The real overlay page in a real WebKitGTK view, talking to the real command
// router: a voice question recorded from WebKit's mock microphone reaches the
// core's transcription command, one from a PulseAudio microphone reaches the
// transcription service as sound, no other window and no camera get a device,
// hiding the window ends a recording, a typed question comes back as the
// core's sentence on an error line, a question after the page rested still
// carries its shake's screenshot to the provider, Chinese characters and
// emoji in the page's fonts draw as glyphs, not as empty boxes, with long
// replies in the conversation the history panel comes and goes and Escape
// hides the overlay at once, the replies shown again as they were, and
// replies holding markup show their text, block by block, however streamed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "app/router.h"
#include "base/endpoints.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "platform/desktop.h"
#include "platform/fake/desk.h"
#include "platform/fake/secret_store.h"
#include "providers/speech.h"
#include "sensing/last_capture.h"
#include "sensing/mouse_hook.h"
#include "shell/context.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/testing.h"
#include "shell/permissions.h"
#include "support/http_stub.h"
#include "support/long_answer.h"
#include "support/signed_out.h"

namespace {

using namespace std::chrono_literals;
namespace testing_hooks = shell::gtk::testing;
using base::json::Json;

// A private PulseAudio server whose default microphone hears a 440 Hz tone at
// half level: a sine generator plays into a null sink, whose monitor is
// remapped into an ordinary source (WebKit offers no monitor as a
// microphone). Page processes started while it lives reach it through
// PULSE_SERVER.
class TonePulseAudio {
 public:
  TonePulseAudio() {
    char pattern[] = "/tmp/tarvik-pulse-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      problem = "no folder for the sound server";
      return;
    }
    folder_ = pattern;
    std::string socket = (folder_ / "native").string();
    std::string script =
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket +
        "\nload-module module-null-sink sink_name=speakers\n"
        "load-module module-sine sink=speakers frequency=440\n"
        "load-module module-remap-source source_name=microphone master=speakers.monitor\n"
        "set-default-source microphone\nset-default-sink speakers\n";
    if (!base::files::write_atomic(folder_ / "default.pa", script)) {
      problem = "the sound server's script could not be written";
      return;
    }
    auto child = base::process::Child::start(
        {.program = "pulseaudio",
         .args = {"-n", "-F", (folder_ / "default.pa").string(), "--daemonize=no",
                  "--exit-idle-time=-1", "--disallow-exit", "--log-target=stderr"},
         .set_env = {{"PULSE_RUNTIME_PATH", folder_.string()},
                     {"PULSE_STATE_PATH", folder_.string()},
                     {"HOME", folder_.string()}},
         .input = base::process::Stdio::kNull,
         .output = base::process::Stdio::kNull});
    if (!child) {
      problem =
          "pulseaudio could not start: " + child.error() + " (scripts/install-deps installs it)";
      return;
    }
    server_ = std::make_unique<base::process::Child>(std::move(*child));
    for (int attempt = 0; attempt < 200 && !std::filesystem::exists(socket); ++attempt)
      std::this_thread::sleep_for(50ms);
    if (!std::filesystem::exists(socket)) {
      problem = "pulseaudio did not listen: " + server_->error_tail();
      return;
    }
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  }
  ~TonePulseAudio() {
    ::unsetenv("PULSE_SERVER");
    if (server_) server_->end(2s);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  TonePulseAudio(const TonePulseAudio&) = delete;
  TonePulseAudio& operator=(const TonePulseAudio&) = delete;

  // Ends the server at once, as a crash or a killed server does.
  void kill() {
    if (server_) server_->signal_group(SIGKILL);
  }

  std::string problem;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<base::process::Child> server_;
};

// What a WAV file of 16-bit samples holds, as far as these tests ask.
struct Sound {
  std::string problem;
  int rate = 0;
  std::size_t samples = 0;
  int peak = 0;
  // Exact zeros before the first sample that is not one.
  std::size_t leading_zeros = 0;
  // The pitch of the tone the file holds, from the lengths of its periods
  // (rising zero crossings, placed between samples), and how many seconds of
  // it there are: a loaded machine may deliver gaps, which make a few long
  // periods, but never change the pitch of what was delivered.
  double tone_hz = 0;
  double tone_seconds = 0;
};

Sound read_wav(std::string_view bytes) {
  Sound sound;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  if (bytes.size() < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE" ||
      bytes.substr(36, 4) != "data") {
    sound.problem = "not a WAV file of the expected layout";
    return sound;
  }
  sound.rate = static_cast<int>(u32(24));
  std::size_t size = std::min<std::size_t>(u32(40), bytes.size() - 44);
  sound.samples = size / 2;
  std::vector<double> rises;  // where the samples cross zero upwards
  std::int16_t last = 0;
  for (std::size_t i = 0; i < sound.samples; ++i) {
    auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[44 + 2 * i]) |
                                            static_cast<unsigned char>(bytes[45 + 2 * i]) << 8);
    sound.peak = std::max(sound.peak, std::abs(static_cast<int>(sample)));
    if (sample == 0 && sound.leading_zeros == i) ++sound.leading_zeros;
    if (i > 0 && last < 0 && sample >= 0)
      rises.push_back(static_cast<double>(i - 1) + static_cast<double>(-last) / (sample - last));
    last = sample;
  }
  std::vector<double> periods;
  for (std::size_t i = 1; i < rises.size(); ++i) periods.push_back(rises[i] - rises[i - 1]);
  if (sound.rate > 0 && !periods.empty()) {
    std::vector<double> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    double median = sorted[sorted.size() / 2];
    // The periods of the tone itself: those near the usual one.
    double sum = 0;
    std::size_t count = 0;
    for (double period : periods)
      if (period > 0.8 * median && period < 1.25 * median) {
        sum += period;
        ++count;
      }
    if (count > 0) {
      sound.tone_hz = sound.rate * static_cast<double>(count) / sum;
      sound.tone_seconds = sum / sound.rate;
    }
  }
  return sound;
}

// Notes in the page when the level display that shows a recording first
// appears (window.__shown, on the page's clock).
constexpr const char* kNoteWhenRecordingShows = R"JS(
  (() => { new MutationObserver(() => {
      if (!window.__shown && document.querySelector('canvas')) window.__shown = performance.now();
    }).observe(document.body, { childList: true, subtree: true });
    return 1; })())JS";

// Keeps each microphone stream the page is given (window.__mic), to see
// whether it is let go, and notes the steps on the way (window.__steps). Put
// on the prototype: WebKit may drop its wrapper of navigator.mediaDevices,
// and with it a function set on it, when nothing else holds the wrapper, so
// the page's next request would not pass through it.
constexpr const char* kKeepTheMicrophone = R"JS(
  (() => { const original = MediaDevices.prototype.getUserMedia;
    const step = (what) => window.__steps.push(what + ' at ' + Math.round(performance.now()));
    window.__steps = [];
    document.addEventListener('visibilitychange', () => step(document.visibilityState));
    MediaDevices.prototype.getUserMedia = async function (constraints) {
      step('asked');
      const stream = await original.call(this, constraints);
      step('given');
      window.__mic = stream;
      return stream; };
    return 1; })())JS";

class OverlayPage : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-overlay-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // A scripted desk that allows input and capture, so the page raises no
    // desktop-access banner beside the lines these tests read.
    platform::install(platform::fake::Desk::create()->desktop());
  }
  void TearDown() override {
    platform::install(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Polls a script until it answers something other than null, undefined or
  // false; a text answer comes back without its JSON quotes.
  static std::string wait_value(shell::gtk::GtkApp& app, const std::string& label,
                                const std::string& script) {
    for (int attempt = 0; attempt < 300; ++attempt) {
      auto value = testing_hooks::evaluate(app, label, script);
      if (value && *value != "null" && *value != "undefined" && *value != "false") {
        auto parsed = base::json::parse_strict(*value);
        return parsed && parsed->is_string() ? parsed->get<std::string>() : *value;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "timed out";
  }

  static void run_script(shell::gtk::GtkApp& app, const std::string& label,
                         const std::string& script) {
    auto done = testing_hooks::evaluate(app, label, script);
    EXPECT_TRUE(done) << done.error();
  }

  // What the overlay's page went through with its microphone
  // (kKeepTheMicrophone), for a failure that only a loaded machine shows.
  static std::string what_the_page_saw(shell::gtk::GtkApp& app) {
    auto seen = testing_hooks::evaluate(
        app, "overlay",
        "JSON.stringify({ steps: window.__steps, state: document.visibilityState, tracks: "
        "window.__mic ? window.__mic.getTracks().map((t) => t.readyState) : null })");
    return seen ? *seen : seen.error();
  }

  // Runs the app with the real router; `checks` runs on a second thread and
  // ends the app when it returns.
  void run_app(const std::function<void(shell::gtk::GtkApp&)>& checks,
               std::function<void(const std::string&, const std::string&)> observer = {}) {
    auto made = shell::gtk::GtkApp::create(shell::build_shell_context());
    ASSERT_TRUE(made) << made.error();
    shell::gtk::GtkApp& app = **made;
    auto state = std::make_shared<app::AppState>();
    auto control = std::make_shared<control::ControlState>();
    app.set_command_handler(
        app::router::handler({.app = &app, .state = state, .control = control}));
    if (observer) testing_hooks::observe_page_messages(app, std::move(observer));
    std::thread thread;
    int code = app.run([&]() -> Status {
      thread = std::thread([&] {
        wait_value(app, "overlay", "document.querySelector('[aria-label=\"Message\"]') !== null");
        auto overlay = app.window("overlay");
        if (overlay) (void)overlay->show();
        // Up as a user meets it: shown, its text field given the keyboard.
        // Its field drawn is not enough: the page's own listeners (its keys,
        // the window's showing) come once the view has painted, which a page
        // loaded hidden does only when shown, and a key sent before then
        // reaches no one.
        EXPECT_EQ(wait_value(app, "overlay",
                             "document.visibilityState === 'visible' && "
                             "document.activeElement?.getAttribute('aria-label') === 'Message'"),
                  "true");
        checks(app);
        app.exit(0);
      });
      return {};
    });
    if (thread.joinable()) thread.join();
    EXPECT_EQ(code, 0);
  }

  std::filesystem::path root_;
};

TEST_F(OverlayPage, AVoiceQuestionIsRecordedOnlyByTheOverlayAndOnlyFromTheMicrophone) {
  std::mutex mutex;
  std::string transcribe_message;
  std::string microphone_elsewhere, camera, alert;
  run_app(
      [&](shell::gtk::GtkApp& app) {
        ASSERT_TRUE(testing_hooks::use_mock_capture_devices(app));
        run_script(app, "overlay",
                   "document.querySelector('[aria-label=\"Start voice input\"]').click(); 1");
        // Recording once the level display shows (the button turns at the press).
        ASSERT_EQ(wait_value(app, "overlay", "document.querySelector('canvas') !== null"), "true");
        std::this_thread::sleep_for(700ms);
        run_script(app, "overlay",
                   "document.querySelector('[aria-label=\"Stop recording\"]').click(); 1");
        alert = wait_value(app, "overlay",
                           "document.querySelector('[role=\"alert\"]')?.innerText.trim() || null");

        // The same request from another window, and the camera from the overlay.
        const char* ask = R"JS(
          (() => { window.__asked = null;
            navigator.mediaDevices.getUserMedia(%CONSTRAINTS%).then(
              (stream) => { stream.getTracks().forEach((t) => t.stop()); window.__asked = "granted"; },
              (error) => { window.__asked = error.name; });
            return 1; })())JS";
        auto with = [&](const std::string& constraints) {
          std::string script = ask;
          script.replace(script.find("%CONSTRAINTS%"), 13, constraints);
          return script;
        };
        wait_value(app, "settings", "typeof window.__TARVIK_RECEIVE__ === 'function'");
        // Shown, as a page that asks for a device would be.
        if (auto settings = app.window("settings")) (void)settings->show();
        run_script(app, "settings", with("{ audio: true }"));
        microphone_elsewhere = wait_value(app, "settings", "window.__asked");
        run_script(app, "overlay", with("{ video: true }"));
        camera = wait_value(app, "overlay", "window.__asked");
      },
      [&](const std::string& window, const std::string& text) {
        if (window == "overlay" && text.find("\"transcribe_audio\"") != std::string::npos) {
          std::lock_guard lock(mutex);
          transcribe_message = text;
        }
      });

  // The recording reached the core, which answered its sentence; the page
  // shows it in place of the text field.
  EXPECT_EQ(alert, "Sign in to Tarvik first.");  // the test user is signed out
  std::lock_guard lock(mutex);
  auto message = base::json::parse_strict(transcribe_message);
  ASSERT_TRUE(message) << transcribe_message;
  const auto& args = (*message)["args"];
  EXPECT_EQ(args["mimeType"], "audio/wav");
  auto audio = providers::decode_base64(args["audioBase64"].get<std::string>());
  ASSERT_TRUE(audio) << audio.error();
  Sound sound = read_wav(*audio);
  EXPECT_EQ(sound.problem, "");
  EXPECT_EQ(sound.rate, 16000);
  EXPECT_GT(sound.samples, 16000u * 4 / 10);  // of 0.7 s recorded
  EXPECT_GT(sound.peak, 1000) << "the mock microphone beeps";
  EXPECT_EQ(microphone_elsewhere, "NotAllowedError");
  EXPECT_EQ(camera, "NotAllowedError");
}

// The road a user's voice question takes on a Linux desktop: the microphone
// is a PulseAudio source, the recording goes through the core to the
// provider's transcription service, and the transcript is asked.
TEST_F(OverlayPage, AVoiceQuestionFromAPulseAudioMicrophoneReachesTheTranscriptionServiceAsSound) {
  TonePulseAudio pulse;  // first: the page processes inherit its address
  ASSERT_EQ(pulse.problem, "");
  support::HttpStub service;
  service.on("POST", "/oauth/token", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(200, R"({"access_token":"a","token_type":"Bearer","expires_in":3600})");
  });
  service.on("POST", "/openai/v1/audio/transcriptions",
             [](const support::StubRequest&, support::StubWriter& reply) {
               reply.reply(200, "What is this tone?\n");
             });
  const auto built_in = base::endpoints::current();
  auto endpoints = built_in;
  endpoints.groq = service.base_url();
  base::endpoints::install(endpoints);
  auto signed_in = std::make_shared<account::Account>(
      account::oauth::Clerk{.base = service.base_url(), .client_id = "TestClient123456"},
      std::make_shared<account::vault::Credentials>(
          std::make_shared<platform::fake::MemorySecretStore>()));
  ASSERT_TRUE(signed_in->keep(account::Session{.refresh_token = "r",
                                               .email = "a@example.org",
                                               .name = "A",
                                               .verified_at = account::now_seconds()}));
  account::service::install(signed_in);
  config::AppConfig settings = config::builtin();
  settings.provider = "groq";
  settings.groq_api_key = "test-key";
  ASSERT_TRUE(config::save_config(settings));

  std::mutex mutex;
  std::string asked;
  std::string recording, alert;
  std::string shown_after;
  run_app(
      [&](shell::gtk::GtkApp& app) {
        run_script(app, "overlay", kNoteWhenRecordingShows);
        run_script(app, "overlay",
                   "window.__pressed = performance.now(); "
                   "document.querySelector('[aria-label=\"Start voice input\"]').click(); 1");
        recording = wait_value(app, "overlay", "document.querySelector('canvas') !== null");
        shown_after = wait_value(app, "overlay", "String(Math.round(window.__shown - window.__pressed))");
        std::this_thread::sleep_for(1500ms);
        run_script(app, "overlay",
                   "document.querySelector('[aria-label=\"Stop recording\"]').click(); 1");
        alert = "none";
        // Until the transcript is asked, or the overlay says why not (its
        // sentence goes after a few seconds, so it is read as it shows).
        for (int attempt = 0; attempt < 80; ++attempt) {
          {
            std::lock_guard lock(mutex);
            if (!asked.empty()) break;
          }
          alert =
              wait_value(app, "overlay",
                         "document.querySelector('[role=\"alert\"]')?.innerText.trim() || 'none'");
          if (alert != "none") break;
          std::this_thread::sleep_for(250ms);
        }
      },
      [&](const std::string& window, const std::string& text) {
        auto message = base::json::parse_strict(text);
        if (window == "overlay" && message && message->value("cmd", "") == "stream_query") {
          std::lock_guard lock(mutex);
          asked = (*message)["args"].value("prompt", "");
        }
      });
  test_support::sign_out_to(built_in);

  EXPECT_EQ(recording, "true");
  EXPECT_EQ(alert, "none");
  auto requests = service.requests();
  std::erase_if(requests, [](const support::StubRequest& request) {
    return request.path() != "/openai/v1/audio/transcriptions";
  });
  ASSERT_EQ(requests.size(), 1u) << "one recording reaches the transcription service";
  const support::StubRequest& request = requests.front();
  EXPECT_EQ(request.header("Authorization"), std::optional<std::string>("Bearer test-key"));
  // The file part: named for its type, typed as recorded, holding the tone.
  const std::string& body = request.body;
  auto part = body.find("filename=\"audio.wav\"");
  ASSERT_NE(part, std::string::npos) << body.substr(0, 600);
  auto head_end = body.find("\r\n\r\n", part);
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(body.substr(part, head_end - part).find("Content-Type: audio/wav"), std::string::npos);
  Sound sound = read_wav(std::string_view(body).substr(head_end + 4));
  EXPECT_EQ(sound.problem, "");
  EXPECT_EQ(sound.rate, 16000);
  EXPECT_GT(sound.samples, 16000u);  // of 1.5 s recorded
  EXPECT_GT(sound.peak, 0x7fff * 4 / 10) << "the tone plays at half level";
  EXPECT_NEAR(sound.tone_hz, 440, 10) << "a 440 Hz tone";
  EXPECT_GT(sound.tone_seconds, 0.5) << "of 1.5 s recorded";
  // The recording shows once the tone flows, and holds it from its first
  // sample: nothing the user says once it shows is lost to the sound
  // server's start.
  EXPECT_LT(sound.leading_zeros, 16u) << "exact zeros open the recording";
  base::log::line("[test]",
                  "recording shown {} ms after the press; first sound {:.0f} ms into the recording; "
                  "a {:.1f} Hz tone for {:.2f} s",
                  shown_after, 1000.0 * static_cast<double>(sound.leading_zeros) / 16000,
                  sound.tone_hz, sound.tone_seconds);
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, "What is this tone?");
}

// The sound server goes away while the user speaks (it crashed, or was
// restarted): the recording ends at once, nothing of it goes to be
// transcribed, and the overlay says why in place of the text field.
TEST_F(OverlayPage, AMicrophoneWhoseSoundServerGoesAwayEndsTheRecordingAndSaysSo) {
  auto pulse = std::make_unique<TonePulseAudio>();
  ASSERT_EQ(pulse->problem, "");
  std::atomic<bool> transcribed{false};
  std::string recording, alert, button, tracks, tracks_seen;
  run_app(
      [&](shell::gtk::GtkApp& app) {
        run_script(app, "overlay", kKeepTheMicrophone);
        run_script(app, "overlay",
                   "document.querySelector('[aria-label=\"Start voice input\"]').click(); 1");
        recording = wait_value(app, "overlay", "document.querySelector('canvas') !== null");
        std::this_thread::sleep_for(500ms);
        pulse->kill();
        alert = wait_value(app, "overlay",
                           "document.querySelector('[role=\"alert\"]')?.innerText.trim() || null");
        button =
            wait_value(app, "overlay",
                       "document.querySelector('[aria-label=\"Start voice input\"]') !== null");
        tracks = wait_value(app, "overlay",
                            "window.__mic?.getTracks().every((t) => t.readyState === 'ended') && "
                            "'ended'");
        if (tracks != "ended") tracks_seen = what_the_page_saw(app);
        std::this_thread::sleep_for(500ms);
      },
      [&](const std::string& window, const std::string& text) {
        if (window == "overlay" && text.find("\"transcribe_audio\"") != std::string::npos)
          transcribed = true;
      });
  EXPECT_EQ(recording, "true");
  EXPECT_EQ(alert, "The microphone was lost.");
  EXPECT_EQ(button, "true");
  EXPECT_EQ(tracks, "ended") << tracks_seen;
  EXPECT_FALSE(transcribed) << "the recording went to be transcribed";
}

TEST_F(OverlayPage, HidingTheWindowEndsARecordingAndLetsTheMicrophoneGo) {
  std::mutex mutex;
  bool transcribed = false;
  std::string recording, state, tracks, button, tracks_seen;
  run_app(
      [&](shell::gtk::GtkApp& app) {
        ASSERT_TRUE(testing_hooks::use_mock_capture_devices(app));
        run_script(app, "overlay", kKeepTheMicrophone);
        run_script(app, "overlay",
                   "document.querySelector('[aria-label=\"Start voice input\"]').click(); 1");
        recording = wait_value(app, "overlay", "document.querySelector('canvas') !== null");
        state = wait_value(app, "overlay", "document.visibilityState");
        // The window is hidden the way the core hides it.
        if (auto overlay = app.window("overlay")) (void)overlay->hide();
        tracks = wait_value(app, "overlay",
                            "window.__mic && window.__mic.getTracks().every((t) => t.readyState "
                            "=== 'ended') ? 'ended' : null");
        button =
            wait_value(app, "overlay",
                       "document.querySelector('[aria-label=\"Start voice input\"]') !== null");
        if (tracks != "ended") tracks_seen = what_the_page_saw(app);
        std::this_thread::sleep_for(500ms);
      },
      [&](const std::string& window, const std::string& text) {
        if (window == "overlay" && text.find("\"transcribe_audio\"") != std::string::npos) {
          std::lock_guard lock(mutex);
          transcribed = true;
        }
      });
  EXPECT_EQ(recording, "true");
  EXPECT_EQ(state, "visible");
  EXPECT_EQ(tracks, "ended") << tracks_seen;
  EXPECT_EQ(button, "true");
  std::lock_guard lock(mutex);
  EXPECT_FALSE(transcribed);
}

TEST_F(OverlayPage, ATypedQuestionGoesThroughTheRouterAndItsRefusalShowsAsAnErrorLine) {
  std::string line, status, hostile_text, hostile_elements;
  std::filesystem::path picture = std::filesystem::temp_directory_path() / "tarvik-overlay.png";
  run_app([&](shell::gtk::GtkApp& app) {
    run_script(app, "overlay", R"JS(
      (() => { const input = document.querySelector('input[aria-label="Message"]');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set
          .call(input, 'What is on my screen?');
        input.dispatchEvent(new Event('input', { bubbles: true }));
        return 1; })())JS");
    wait_value(app, "overlay",
               "document.querySelector('input[aria-label=\"Message\"]').value !== '' && "
               "!document.querySelector('button[title=\"Send (Enter)\"]').disabled");
    run_script(app, "overlay", R"JS(
      document.querySelector('input[aria-label="Message"]').dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); 1)JS");
    line = wait_value(app, "overlay",
                      "document.querySelector('[data-turn-error]')?.innerText.trim() || null");
    status = wait_value(app, "overlay",
                        "document.querySelector('[data-status]').getAttribute('data-status')");
    // A failure sentence from outside reaches the page as text: a link, a
    // tag and Markdown in it stay the characters they are.
    const std::string hostile =
        "Quota [renew here](https://evil.example/x) <a href=\"https://evil.example\">now</a> "
        "**urgent**";
    app.emit("ai-error", Json(hostile));
    hostile_text =
        wait_value(app, "overlay",
                   "(() => { const e = document.querySelector('[data-turn-error]');"
                   "  return e && e.innerText.includes('Quota') ? e.innerText.trim() : null; })()");
    hostile_elements = wait_value(app, "overlay",
                                  "String(document.querySelectorAll('[data-turn-error] a, "
                                  "[data-turn-error] strong').length)");
    // The overlay hides itself when it loses the focus with nothing running,
    // as it may have done here; show it again for its picture.
    if (auto overlay = app.window("overlay")) (void)overlay->show();
    std::this_thread::sleep_for(600ms);  // mapped, painted, the card's entrance over
    auto shot = testing_hooks::snapshot_png(app, "overlay", picture);
    EXPECT_TRUE(shot) << shot.error();
  });
  EXPECT_EQ(line, "Error: Sign in to Tarvik first.");  // the test user is signed out
  EXPECT_EQ(status, "error");
  EXPECT_EQ(hostile_text,
            "Error: Sign in to Tarvik first.\nError: Quota [renew here](https://evil.example/x) "
            "<a href=\"https://evil.example\">now</a> **urgent**");
  EXPECT_EQ(hostile_elements, "0");
  EXPECT_TRUE(std::filesystem::exists(picture));
  base::log::line("[test]", "the overlay's picture is at {}", picture.string());
}

TEST_F(OverlayPage, WithLongRepliesTheHistoryPanelComesAndGoesAndEscapeHidesAtOnce) {
  // One saved exchange with a reply of 87 KB; opened from the panel, and
  // another such reply streamed after it, the conversation holds two.
  const std::string reply = test_support::long_answer(87000);
  Json saved = Json::array({Json{{"id", "long"},
                                 {"timestamp", "2026-03-01T10:00:00Z"},
                                 {"content_type", "text"},
                                 {"context_preview", ""},
                                 {"query", "Explain it all"},
                                 {"response", reply},
                                 {"tool_calls", Json::array()}}});
  ASSERT_TRUE(base::files::write_atomic(root_ / "tarvik" / "history.json", saved.dump()));
  const std::string closing = Json(std::string(test_support::kLongAnswerClosing)).dump();
  const std::string whole_replies =
      "[...document.querySelectorAll('[class*=\"_assistantTurn_\"]')].filter((turn) => "
      "turn.textContent.trimEnd().endsWith(" +
      closing + ")).length";
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> hide_asked;
  std::string shown, after, kept;
  long waited_ms = -1;
  bool hidden = false;
  run_app(
      [&](shell::gtk::GtkApp& app) {
        auto key = [&](const std::string& init) {
          run_script(app, "overlay",
                     "window.dispatchEvent(new KeyboardEvent('keydown', " + init + ")); 1");
        };
        key("{ key: 'h', ctrlKey: true, bubbles: true }");
        wait_value(app, "overlay",
                   "document.querySelector('[class*=\"_historyEntry_\"]') !== null");
        run_script(app, "overlay",
                   "document.querySelector('[class*=\"_historyEntry_\"]').click(); 1");
        app.emit("ai-chunk", Json(reply));
        app.emit("ai-done", nullptr);
        shown = wait_value(app, "overlay", "(" + whole_replies + ") === 2 ? 'both' : null");
        // Every node of the replies, noted, to see whether they are drawn again.
        run_script(app, "overlay", R"JS(
          window.__replyNodes = [...document.querySelectorAll('[class*="_markdown_"]')]
            .flatMap((body) => [...body.childNodes]); 1)JS");
        key("{ key: 'h', ctrlKey: true, bubbles: true }");
        wait_value(app, "overlay",
                   "document.querySelector('[class*=\"_historyEntry_\"]') !== null");
        // The panel closes, and at once the overlay is put away.
        auto started = std::chrono::steady_clock::now();
        key("{ key: 'Escape', bubbles: true }");
        key("{ key: 'Escape', bubbles: true }");
        for (int attempt = 0; attempt < 300; ++attempt) {
          {
            std::lock_guard lock(mutex);
            if (hide_asked) {
              waited_ms =
                  std::chrono::duration_cast<std::chrono::milliseconds>(*hide_asked - started)
                      .count();
              break;
            }
          }
          std::this_thread::sleep_for(20ms);
        }
        auto overlay = app.window("overlay");
        for (int attempt = 0; attempt < 100 && overlay && !hidden; ++attempt) {
          hidden = !overlay->is_visible().value_or(true);
          if (!hidden) std::this_thread::sleep_for(20ms);
        }
        after = wait_value(app, "overlay", whole_replies);
        kept = wait_value(app, "overlay", R"JS(
          (() => { const now = [...document.querySelectorAll('[class*="_markdown_"]')]
              .flatMap((body) => [...body.childNodes]);
            return now.length === window.__replyNodes.length &&
              now.every((node, i) => node === window.__replyNodes[i]) ? 'kept' : 'drawn again'; })())JS");
      },
      [&](const std::string& window, const std::string& text) {
        if (window == "overlay" && text.find("\"hide_overlay\"") != std::string::npos) {
          std::lock_guard lock(mutex);
          if (!hide_asked) hide_asked = std::chrono::steady_clock::now();
        }
      });
  EXPECT_EQ(shown, "both");
  base::log::line("[test]", "Escape reached the core {} ms after the panel was closed", waited_ms);
  EXPECT_GE(waited_ms, 0) << "the overlay was never put away";
  // A bound no page that draws its replies again can keep (seconds each).
  EXPECT_LT(waited_ms, 3000);
  EXPECT_TRUE(hidden);
  EXPECT_EQ(after, "2");
  EXPECT_EQ(kept, "kept");
}

TEST_F(OverlayPage, AQuestionAfterTheOverlayRestedCarriesTheScreenshotItsShakeCaptured) {
  // Signed in, with OpenAI's interface (a loopback stand-in) and a vision
  // model, so the screenshot goes to the provider with a first question.
  const base::endpoints::Endpoints endpoints_before = base::endpoints::current();
  auto signed_in_account = [&](bool with_session) {
    auto account = std::make_shared<account::Account>(
        account::oauth::Clerk{.base = endpoints_before.identity,
                              .client_id = endpoints_before.client_id},
        std::make_shared<account::vault::Credentials>(
            std::make_shared<platform::fake::MemorySecretStore>()));
    if (with_session) {
      EXPECT_TRUE(account->keep(account::Session{.refresh_token = "r",
                                                 .email = "ada@example.org",
                                                 .name = "Ada",
                                                 .verified_at = account::now_seconds()}));
    }
    account::service::install(account);
  };
  signed_in_account(true);
  support::HttpStub provider;
  provider.on("POST", "/v1/chat/completions",
              [](const support::StubRequest&, support::StubWriter& reply) {
                reply.reply(200,
                            "data: {\"choices\":[{\"delta\":{\"content\":\"A chart.\"}}]}\n\n"
                            "data: [DONE]\n\n",
                            {{"Content-Type", "text/event-stream"}});
              });
  base::endpoints::Endpoints endpoints = endpoints_before;
  endpoints.openai = provider.base_url();
  base::endpoints::install(endpoints);
  config::AppConfig settings = config::builtin();
  settings.agent = "builtin";
  settings.provider = "openai";
  settings.openai_api_key = "sk-test";
  settings.default_model = "gpt-4o";
  settings.vision_model = "gpt-4o";
  ASSERT_TRUE(config::save_config(settings));

  std::string captured, rested, chip_after_rest, reply;
  std::atomic<bool> asked_the_core{false};
  std::atomic<long> question_call{-1};
  run_app(
      [&](shell::gtk::GtkApp& app) {
        // The page rests after 30 s hidden; here that time passes at once.
        run_script(app, "overlay", R"JS(
      (() => { const wait = window.setTimeout;
        window.setTimeout = (work, ms, ...rest) => ms === 30000
          ? wait(() => { work(...rest); window.__rested = true; }, 0)
          : wait(work, ms, ...rest);
        return 1; })())JS");
        // A shake, as the pointer listener starts one.
        std::atomic<std::uint64_t> counter{5};
        mouse_hook::shake_action(app, 400, 300, 350, 5, counter, [] { return true; });
        captured = wait_value(app, "overlay",
                              "document.body.innerText.includes('Screenshot on') && 'captured'");
        if (auto overlay = app.window("overlay")) (void)overlay->hide();
        rested = wait_value(app, "overlay", "window.__rested === true");
        if (auto overlay = app.window("overlay")) (void)overlay->show();
        chip_after_rest = wait_value(
            app, "overlay",
            "document.visibilityState === 'visible' && "
            "(document.body.innerText.includes('Screenshot on') ? 'Screenshot on' : 'missing')");
        // The replies to the page's calls, noted, to end only once the
        // question's call has been answered: its task streams into the app
        // until then.
        run_script(app, "overlay", R"JS(
      (() => { const receive = window.__TARVIK_RECEIVE__; window.__replied = [];
        window.__TARVIK_RECEIVE__ = (message) => {
          if (message?.kind === 'reply') window.__replied.push(message.id);
          return receive(message); };
        return 1; })())JS");
        run_script(app, "overlay", R"JS(
      (() => { const input = document.querySelector('input[aria-label="Message"]');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set
          .call(input, 'What does this chart show?');
        input.dispatchEvent(new Event('input', { bubbles: true }));
        input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        return 1; })())JS");
        reply = wait_value(app, "overlay",
                           "document.body.innerText.includes('A chart.') && 'answered'");
        EXPECT_EQ(wait_value(app, "overlay",
                             "window.__replied.includes(" + std::to_string(question_call.load()) +
                                 ") && 'replied'"),
                  "replied");
      },
      [&](const std::string& window, const std::string& text) {
        if (window == "overlay" && text.find("\"context_screenshot\"") != std::string::npos)
          asked_the_core = true;
        auto message = base::json::parse_strict(text);
        if (window == "overlay" && message && message->value("cmd", "") == "stream_query")
          question_call = message->value("id", -1);
      });
  base::endpoints::install(endpoints_before);
  signed_in_account(false);

  EXPECT_EQ(captured, "captured");
  EXPECT_EQ(rested, "true");
  EXPECT_EQ(chip_after_rest, "Screenshot on");
  EXPECT_TRUE(asked_the_core) << "the page still held the screenshot";
  EXPECT_EQ(reply, "answered");
  std::optional<std::string> kept = context::last_screenshot(5);
  ASSERT_TRUE(kept && kept->size() > 100);
  std::vector<support::StubRequest> questions;
  for (const auto& request : provider.requests())
    if (request.method == "POST") questions.push_back(request);
  ASSERT_EQ(questions.size(), 1u);
  // The question went with the shake's screenshot, as the provider received it.
  EXPECT_NE(questions[0].body.find("data:image/jpeg;base64," + *kept), std::string::npos);
}

// Replies whose text holds markup, as the program shows them: every block
// shows as its text says (raw HTML as text), a reply streamed in pieces of
// many sizes ends as the same reply given whole, and that is each of its
// blocks given as a reply of its own, so no block takes in, splits or links
// the blocks after it. Links are made only of addresses the core opens, and
// a click on one it would not open says so in the overlay.
TEST_F(OverlayPage, RepliesShowTheirTextAndEachBlockAsAloneHoweverTheyAreStreamed) {
  auto fixture = base::files::read_all(TARVIK_SOURCE_DIR "/web/tests/support/hostile-replies.json");
  ASSERT_TRUE(fixture) << fixture.error();
  auto parsed = base::json::parse_strict(*fixture);
  ASSERT_TRUE(parsed) << parsed.error();
  std::vector<std::string> blocks, shows;
  for (const auto& block : (*parsed)["blocks"]) {
    blocks.push_back(block["text"].get<std::string>());
    shows.push_back(block.value("shows", blocks.back()));
  }
  // In the fixture's order and backwards, so every block stands before and
  // after the others.
  std::string forwards, backwards;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    forwards += (i ? "\n\n" : "") + blocks[i];
    backwards += (i ? "\n\n" : "") + blocks[blocks.size() - 1 - i];
  }
  const std::string links =
      "Links: [g](HTTPS://E.COM/x), [h](https&#10;://e.com), [t](tel:0123456), "
      "<HTTPS://E.COM/y>, [ok](https://e.com/ok) and [m](mailto:a@e.com).";

  std::string bodies, anchors, said;
  run_app([&](shell::gtk::GtkApp& app) {
    // The overlay's view listens once it has loaded; events sent before
    // that reach no reply.
    wait_value(app, "overlay",
               "document.querySelector('input[aria-label=\"Message\"]') !== null && 'ready'");
    auto reply = [&](const std::string& text) {
      app.emit("ai-chunk", Json(text));
      app.emit("ai-done", nullptr);
    };
    // Streamed in pieces of growing sizes; the pauses let the page render
    // many of the reply's starts on the way (pieces that come within one
    // frame are rendered together, which is a chunking too).
    for (const std::string* text : {&forwards, &backwards}) {
      const std::size_t sizes[] = {1, 2, 3, 5, 8, 13, 21, 34, 55};
      std::size_t at = 0;
      for (std::size_t step = 0; at < text->size(); ++step) {
        std::size_t size = sizes[step % std::size(sizes)];
        // Whole characters only: a chunk is JSON text.
        while (at + size < text->size() &&
               (static_cast<unsigned char>((*text)[at + size]) & 0xC0) == 0x80)
          ++size;
        app.emit("ai-chunk", Json(text->substr(at, size)));
        at += size;
        std::this_thread::sleep_for(10ms);
      }
      app.emit("ai-done", nullptr);
      reply(*text);
    }
    for (const std::string& block : blocks) reply(block);
    reply(links);
    // The overlay may have put itself away on losing the focus; shown, it
    // renders on in its frames.
    if (auto overlay = app.window("overlay")) (void)overlay->show();
    // Each reply's last words, which show once it has been rendered whole: a
    // hidden overlay renders in no frames, so its replies may still be empty
    // or partly drawn when it shows again.
    auto last_words = [](const std::string& text) {
      return text.substr(text.size() - std::min<std::size_t>(text.size(), 10));
    };
    Json endings = Json::array({last_words(shows.back()), last_words(shows.back()),
                                last_words(shows.front()), last_words(shows.front())});
    for (const std::string& shown : shows) endings.push_back(last_words(shown));
    endings.push_back(" and m.");
    bodies = wait_value(
        app, "overlay",
        "(() => { const bodies = [...document.querySelectorAll('[class*=\"_markdown_\"]')];"
        " const endings = " +
            endings.dump() +
            "; return bodies.length === endings.length && bodies.every((body, i) => "
            "body.textContent.trimEnd().endsWith(endings[i])) && JSON.stringify(bodies.map((body) => ({ html: body.innerHTML, "
            "text: body.textContent }))); })()");
    anchors = wait_value(
        app, "overlay",
        "(() => { const body = [...document.querySelectorAll('[class*=\"_markdown_\"]')].at(-1);"
        " return JSON.stringify([...body.querySelectorAll('a')].map((a) => "
        "a.getAttribute('href'))); })()");
    // A link whose address was changed to one the core would not open: the
    // click opens nothing and the overlay says why.
    run_script(app, "overlay", R"JS(
      (() => { const body = [...document.querySelectorAll('[class*="_markdown_"]')].at(-1);
        const link = body.querySelector('a[href]');
        link.setAttribute('href', 'HTTPS://E.COM/x');
        link.click(); return 1; })())JS");
    said = wait_value(app, "overlay",
                      "document.querySelector('[role=\"alert\"]')?.textContent || null");
  });

  auto shown = base::json::parse_strict(bodies);
  ASSERT_TRUE(shown && shown->is_array()) << bodies;
  ASSERT_EQ(shown->size(), 4 + blocks.size() + 1);
  auto html = [&](std::size_t index) { return (*shown)[index]["html"].get<std::string>(); };
  auto text = [&](std::size_t index) { return (*shown)[index]["text"].get<std::string>(); };
  std::string alone_forwards, alone_backwards;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    alone_forwards += html(4 + i);
    alone_backwards += html(4 + blocks.size() - 1 - i);
    std::string own = text(4 + i);
    auto first = own.find_first_not_of(" \n");
    auto last = own.find_last_not_of(" \n");
    EXPECT_EQ(first == std::string::npos ? "" : own.substr(first, last - first + 1), shows[i])
        << blocks[i];
  }
  EXPECT_EQ(html(0), html(1)) << "streamed, then whole";
  EXPECT_EQ(html(1), alone_forwards) << "whole, then each block alone";
  EXPECT_EQ(html(2), html(3)) << "streamed backwards, then whole";
  EXPECT_EQ(html(3), alone_backwards);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(text(i).find("undefined"), std::string::npos);

  auto hrefs = base::json::parse_strict(anchors);
  ASSERT_TRUE(hrefs) << anchors;
  EXPECT_EQ(*hrefs,
            Json::parse(R"([null, null, null, null, "https://e.com/ok", "mailto:a@e.com"])"));
  for (const auto& href : *hrefs) {
    if (href.is_string()) {
      EXPECT_TRUE(shell::check_open_rule(href.get<std::string>()));
    }
  }
  EXPECT_EQ(said, "This link cannot be opened: Tarvik opens only web and mail addresses.");
}

// Chinese characters and emoji, as answers often carry them ("Grüße aus 北京
// 🎉"), in the page's own font stacks (the body font answers are written in,
// and the code font): each draws something other than the empty box of a
// character no font has, and the emoji draws in colour.
TEST_F(OverlayPage, ChineseCharactersAndEmojiDrawAsGlyphsNotAsEmptyBoxes) {
  constexpr const char* kDrawn = R"JS((() => {
    const stacks = {
      body: getComputedStyle(document.body).fontFamily,
      code: getComputedStyle(document.documentElement).getPropertyValue('--font-mono').trim(),
    };
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 64;
    const pen = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (stack, text) => {
      pen.clearRect(0, 0, 64, 64);
      pen.font = `40px ${stack}`;
      pen.fillStyle = '#000';
      pen.textBaseline = 'top';
      pen.fillText(text, 4, 4);
      const pixels = pen.getImageData(0, 0, 64, 64).data;
      let shape = '', coloured = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        shape += pixels[i + 3] > 127 ? '#' : '.';
        const [r, g, b] = [pixels[i], pixels[i + 1], pixels[i + 2]];
        if (Math.max(r, g, b) - Math.min(r, g, b) > 40) ++coloured;
      }
      return { shape, coloured };
    };
    const drawn = {};
    for (const [name, stack] of Object.entries(stacks)) {
      const box = draw(stack, '\u{10FFFD}').shape;
      drawn[name] = {};
      for (const text of ['北', '京', '🎉']) {
        const { shape, coloured } = draw(stack, text);
        drawn[name][text] = { box: shape === box, coloured };
      }
    }
    return JSON.stringify(drawn);
  })())JS";
  std::string drawn;
  run_app([&](shell::gtk::GtkApp& app) { drawn = wait_value(app, "overlay", kDrawn); });
  auto parsed = base::json::parse_strict(drawn);
  ASSERT_TRUE(parsed) << drawn;
  for (const char* stack : {"body", "code"}) {
    const auto& glyphs = (*parsed)[stack];
    for (const char* text : {"北", "京", "🎉"})
      EXPECT_FALSE(glyphs[text]["box"].get<bool>())
          << text << " draws as an empty box in the " << stack << " font";
    EXPECT_GT(glyphs["🎉"]["coloured"].get<int>(), 50)
        << "the emoji is not in colour in the " << stack << " font";
  }
}

}  // namespace
