// The GTK shell as the program starts it, for the start-up and memory
// benches. Prints "first-call <window> <message>" when a page first posts a
// message (a shell or a program command), then ends when its standard input
// closes.
// Usage: tarvik-shell-probe [--built-in | --program]
//   (none)       the four configured windows, every window showing a small
//                page whose script calls the core as soon as it runs, every
//                program command answered null;
//   --built-in   the same with the front end built into the program;
//   --program    the program's own start (instance lock, login shell, setup
//                hook, router, welcome window) with the small page.
#include <brotli/encode.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "app/startup.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/testing.h"

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8" /><title>Tarvik</title>
<script type="module" crossorigin src="/assets/probe.js"></script></head>
<body><div id="root"></div></body></html>)";

constexpr const char* kScript = R"(window.__TARVIK_RECEIVE__ = () => {};
window.__TARVIK__.post(JSON.stringify({ id: 1, cmd: "probe_loaded", args: {} }));)";

std::string pack(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

shell::AssetTable assets(bool built_in) {
  if (built_in) return shell::AssetTable::embedded();
  return shell::AssetTable::from_compressed(
      {{"/index.html", pack(kPage)}, {"/assets/probe.js", pack(kScript)}});
}

// Prints the first page message and ends the app when standard input closes.
void watch(shell::gtk::GtkApp& app) {
  auto seen = std::make_shared<bool>(false);
  shell::gtk::testing::observe_page_messages(
      app, [seen](const std::string& window, const std::string& text) {
        if (*seen) return;
        *seen = true;
        std::printf("first-call %s %.80s\n", window.c_str(), text.c_str());
        std::fflush(stdout);
      });
  std::thread([&app] {
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    app.exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--program") {
    char* program_only[] = {argv[0], nullptr};
    return app::startup::run(1, program_only, {.assets = assets(false), .observe = watch});
  }
  auto made = shell::gtk::GtkApp::create(shell::build_shell_context(assets(mode == "--built-in")));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  auto& app = **made;
  watch(app);
  app.set_command_handler([](shell::Invocation, shell::Reply reply) { reply.ok(); });
  return app.run();
}
