// The GTK shell started as the program starts it, for the start-up and memory
// benches: the four configured windows with their pages, every page command
// answered null. Prints "first-call <command> <window>" when a page first
// calls the core, then ends when its standard input closes.
// Serves the built-in front end when it has a script (the real page), else a
// small page whose script calls the core as soon as it runs.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <brotli/encode.h>

#include "shell/gtk/gtk_app.h"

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
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

shell::AssetTable assets() {
  shell::AssetTable built_in = shell::AssetTable::embedded();
  if (!built_in.script_hashes().empty()) return built_in;
  return shell::AssetTable::from_compressed({{"/index.html", pack(kPage)}, {"/assets/probe.js", pack(kScript)}});
}

}  // namespace

int main() {
  auto made = shell::gtk::GtkApp::create(shell::build_shell_context(assets()));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  auto& app = **made;
  std::atomic<bool> seen = false;
  app.set_command_handler([&](shell::Invocation call, shell::Reply reply) {
    if (!seen.exchange(true)) {
      std::printf("first-call %s %s\n", call.command.c_str(), call.window.c_str());
      std::fflush(stdout);
    }
    reply.ok();
  });
  std::thread watcher([&] {
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    app.exit(0);
  });
  watcher.detach();
  return app.run();
}
