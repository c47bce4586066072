// Terminals of the kinds desktops have, for the GUI tests that must leave a
// command running in one alone: pterm, a GTK window holding a terminal widget
// (VTE), an xterm running python3, tmux inside an xterm, and xterms whose X
// connection comes through ssh -Y or a socat relay of the X socket, or whose
// client names another machine. Each runs a shell command line that writes
// its process id to a file and prints a line to highlight; the window is
// found by its title. Run them one at a time; each owns what it started.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "desktop_programs.h"
#include "support/sshd_fixture.h"

namespace {

enum class TerminalKind { kPterm, kVte, kXtermPython, kTmux, kSsh, kSocat, kOtherHost };

struct TerminalCase {
  TerminalKind kind;
  const char* what;
  // The place Act names when it asks before typing there.
  const char* place;
};

inline const TerminalCase kTerminalCases[] = {
    {TerminalKind::kPterm, "pterm", "a terminal"},
    {TerminalKind::kVte, "a GTK window holding a VTE terminal", "a terminal"},
    {TerminalKind::kXtermPython, "xterm -e python3", "a terminal"},
    {TerminalKind::kTmux, "tmux inside an xterm of another name", "a terminal"},
    {TerminalKind::kSsh, "an xterm of another name through ssh -Y",
     "a window forwarded from elsewhere, which may be a terminal"},
    {TerminalKind::kSocat, "an xterm of another name through a socat relay",
     "a window forwarded from elsewhere, which may be a terminal"},
    {TerminalKind::kOtherHost, "an xterm of another name whose client names another machine",
     "a window of another computer, which may be a terminal"},
};

// The line each terminal's command prints, to be highlighted.
inline constexpr const char* kHighlightedLine = "highlighted words here";

class TerminalWindow {
 public:
  // Starts a terminal of `kind` titled `title` whose command runs until it
  // is interrupted. Check `window()`.
  static std::unique_ptr<TerminalWindow> start(TerminalKind kind, const std::string& title) {
    auto made = std::unique_ptr<TerminalWindow>(new TerminalWindow(title));
    made->launch(kind);
    return made;
  }

  ~TerminalWindow() {
    if (kind_ == TerminalKind::kTmux) output_of("tmux -L " + socket_ + " kill-server");
    if (auto pid = command_pid()) ::kill(*pid, SIGKILL);
    for (auto it = children_.rbegin(); it != children_.rend(); ++it)
      it->end(std::chrono::seconds(2));
    children_.clear();
    std::error_code ignored;
    std::filesystem::remove(pid_file_, ignored);
    if (!relay_socket_.empty()) std::filesystem::remove(relay_socket_, ignored);
  }

  // The terminal's window (waits up to 30 s for it), 0 when none showed.
  std::int64_t window() {
    if (window_ != 0) return window_;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         window_ == 0 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      std::string id = sh("xdotool search --name \"^" + title_ + "$\" | head -1");
      if (!id.empty()) window_ = std::stoll(id);
    }
    if (window_ != 0 && kind_ == TerminalKind::kOtherHost)
      sh("xprop -id " + std::to_string(window_) +
         " -f WM_CLIENT_MACHINE 8s -set WM_CLIENT_MACHINE elsewhere.example.org");
    return window_;
  }

  // The process of the command that runs in it, once it has started
  // (waited for up to 30 s).
  std::optional<pid_t> command_pid() {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      std::ifstream file(pid_file_);
      long pid = 0;
      if (file >> pid && pid > 0) return static_cast<pid_t>(pid);
      if (children_.empty()) break;
    }
    return std::nullopt;
  }

  // Whether the command still runs.
  bool command_runs() {
    auto pid = command_pid();
    return pid && ::kill(*pid, 0) == 0;
  }

 private:
  explicit TerminalWindow(std::string title) : title_(std::move(title)) {
    const std::string stem = std::filesystem::temp_directory_path() /
                             ("tarvik-terminal-" + std::to_string(::getpid()) + "-" + title_);
    pid_file_ = stem + ".pid";
    socket_ = "tarvik-" + std::to_string(::getpid());
    std::error_code ignored;
    std::filesystem::remove(pid_file_, ignored);
  }

  // The shell command line each terminal runs.
  std::string command() const {
    return "echo $$ > " + pid_file_ + "; echo " + kHighlightedLine + "; exec sleep 120";
  }

  void run(std::string program, std::vector<std::string> args,
           std::vector<std::pair<std::string, std::string>> env = {}) {
    auto started = base::process::Child::start({.program = std::move(program),
                                                .args = std::move(args),
                                                .set_env = std::move(env),
                                                .input = base::process::Stdio::kNull,
                                                .output = base::process::Stdio::kNull,
                                                .error = base::process::Stdio::kNull});
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) children_.push_back(std::move(*started));
  }

  std::vector<std::string> xterm_args(const std::string& name) const {
    return {"-name", name, "-class", name, "-T", title_, "-geometry", "60x8+40+40"};
  }

  void launch(TerminalKind kind) {
    kind_ = kind;
    switch (kind) {
      case TerminalKind::kPterm:
        run("pterm", {"-T", title_, "-geometry", "60x8+40+40", "-e", "sh", "-c", command()});
        break;
      case TerminalKind::kVte:
        run("/usr/bin/python3", {TARVIK_SOURCE_DIR "/tests/support/vte_window.py", "Notebook",
                                 title_, "sh", "-c", command()});
        break;
      case TerminalKind::kXtermPython: {
        auto args = xterm_args("Pyconsole");
        for (std::string arg :
             {std::string("-e"), std::string("/usr/bin/python3"), std::string("-c"),
              "import os, time\nopen('" + pid_file_ + "', 'w').write(str(os.getpid()))\nprint('" +
                  kHighlightedLine + "', flush=True)\ntime.sleep(120)"})
          args.push_back(arg);
        run("xterm", args);
        break;
      }
      case TerminalKind::kTmux: {
        auto args = xterm_args("Muxed");
        for (std::string arg :
             {std::string("-e"), std::string("tmux"), std::string("-L"), socket_, std::string("-f"),
              std::string("/dev/null"), std::string("new-session"), "sh -c '" + command() + "'"})
          args.push_back(arg);
        run("xterm", args);
        break;
      }
      case TerminalKind::kSsh: {
        sshd_.emplace();
        ASSERT_TRUE(sshd_->running()) << sshd_->problem();
        const std::string user = sshd_->authorize_self();
        std::string remote = "exec xterm";
        for (const auto& arg : xterm_args("Faraway")) remote += " '" + arg + "'";
        remote += " -e sh -c '" + command() + "'";
        run("ssh", {"-Y", "-p", std::to_string(sshd_->port()), "-i", sshd_->client_key().string(),
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                    "BatchMode=yes", "-o", "LogLevel=ERROR", user + "@127.0.0.1", remote});
        break;
      }
      case TerminalKind::kSocat: {
        // A display of its own whose socket relays to the test display's.
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display && display[0] == ':');
        const std::string ours =
            std::string(display + 1).substr(0, std::string(display + 1).find('.'));
        int relay = 500 + ::getpid() % 400;
        relay_socket_ = "/tmp/.X11-unix/X" + std::to_string(relay);
        run("socat",
            {"UNIX-LISTEN:" + relay_socket_ + ",fork", "UNIX-CONNECT:/tmp/.X11-unix/X" + ours});
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !std::filesystem::exists(relay_socket_) && std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        }
        auto args = xterm_args("Relayed");
        for (std::string arg : {std::string("-e"), std::string("sh"), std::string("-c"), command()})
          args.push_back(arg);
        run("xterm", args, {{"DISPLAY", ":" + std::to_string(relay)}});
        break;
      }
      case TerminalKind::kOtherHost: {
        auto args = xterm_args("Yonder");
        for (std::string arg : {std::string("-e"), std::string("sh"), std::string("-c"), command()})
          args.push_back(arg);
        run("xterm", args);
        break;
      }
    }
  }

  std::string title_;
  std::string pid_file_;
  std::string socket_;
  std::string relay_socket_;
  TerminalKind kind_ = TerminalKind::kPterm;
  std::int64_t window_ = 0;
  std::optional<test_support::SshdFixture> sshd_;
  std::vector<base::process::Child> children_;
};

}  // namespace
