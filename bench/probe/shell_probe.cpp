// The GTK shell started as the program starts it, for the start-up and memory
// benches: the four configured windows with their pages, every program
// command answered null. Prints "first-call <window> <message>" when a page
// first posts a message (a shell or a program command), then ends when its
// standard input closes.
// Usage: tarvik-shell-probe [--built-in]: by default every window shows a
// small page whose script calls the core as soon as it runs; with --built-in
// the windows show the front end built into the program.
#include <brotli/encode.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  bool built_in = argc > 1 && std::string_view(argv[1]) == "--built-in";
  auto made = shell::gtk::GtkApp::create(shell::build_shell_context(assets(built_in)));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  auto& app = **made;
  bool seen = false;
  shell::gtk::testing::observe_page_messages(
      app, [&](const std::string& window, const std::string& text) {
        if (seen) return;
        seen = true;
        std::printf("first-call %s %.80s\n", window.c_str(), text.c_str());
        std::fflush(stdout);
      });
  app.set_command_handler([](shell::Invocation, shell::Reply reply) { reply.ok(); });
  std::thread watcher([&] {
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    app.exit(0);
  });
  watcher.detach();
  return app.run();
}
