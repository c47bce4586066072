// Ending the program from outside (SIGTERM from a logout or `kill`, SIGINT
// from Ctrl+C, SIGHUP from a closed terminal) during an outside agent's turn
// runs the same exit work as the tray's Quit: the program exits 0 and no
// process of the agent's group is left. The program here is this test
// program run again as a child with the GTK shell, the real exit task and
// the scripted agent (whose helper sleeps in the agent's group and whose
// own process ignores the end of its input); the test signals the child as
// the session would and looks for the agent's processes afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/manager.h"
#include "app/startup.h"
#include "control/state.h"
#include "desktop_programs.h"
#include "shell/context.h"
#include "support/acp_agent.h"
// Last: it brings Xlib, whose macros clash with the headers above.
#include "gtk_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using base::json::Json;
namespace fs = std::filesystem;

constexpr const char* kChildFolder = "TARVIK_TEST_TERMINATION_FOLDER";

class SilentUi : public agents::manager::Ui {
 public:
  void emit(std::string_view, const Json&) override {}
  agents::manager::PendingAnswer ask(const agents::manager::Approval&) override {
    return std::make_shared<base::OneShot<bool>>();
  }
};

// The child: the shell with the program's exit work, and an outside agent in
// the middle of a turn that never ends by itself.
void run_program_with_an_agent(const fs::path& folder) {
  auto made = shell::gtk::GtkApp::create(shell::build_shell_context(probe_assets()));
  ASSERT_TRUE(made) << made.error();
  shell::gtk::GtkApp& app = **made;
  auto control = std::make_shared<control::ControlState>();
  auto state = std::make_shared<app::AppState>();
  auto manager = state->agent_manager;
  app.set_exit_handler([control, state] { (void)app::startup::exit_task(*state, *control); });
  app.exit_on_termination(0, 20s);
  Json script = {{"log", (folder / "agent.log").string()},
                 {"pid_file", (folder / "pids").string()},
                 {"spawn_helper", true},
                 {"ignore_end", true},
                 {"silent", {"session/prompt"}},
                 {"session_new",
                  {{"modes",
                    {{"currentModeId", "read-only"},
                     {"availableModes", {{{"id", "read-only"}, {"name", "Ask"}}}}}}}}};
  agents::LaunchSpec spec{
      .name = "Codex",
      .program = "node",
      .args = {std::string(TARVIK_SOURCE_DIR) + "/tests/support/acp_test_agent.mjs"},
      .env = {{"TARVIK_TEST_AGENT_SCRIPT_JSON", script.dump()},
              {"TARVIK_WEB_MODULES", std::string(TARVIK_SOURCE_DIR) + "/web/node_modules"}},
      .asking_modes = {"read-only"},
      .sign_in_hint = "Open Settings and choose Sign in.",
      .remote_workspace = std::nullopt,
      .model = std::nullopt,
  };
  SilentUi ui;
  std::thread turn;
  int code = app.run([&]() -> Status {
    turn = std::thread([&] {
      (void)manager->run_turn(ui, spec,
                             agents::manager::TurnRequest{.folder = folder,
                                                          .message = "question",
                                                          .context = "context",
                                                          .screenshot = std::nullopt,
                                                          .screen_tools = std::nullopt,
                                                          .new_session = true,
                                                          .new_context = false});
    });
    return {};
  });
  if (turn.joinable()) turn.join();
  EXPECT_EQ(code, 0);
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
  return pids;
}

// Runs this test in a child with `extra` in its environment.
pid_t start_child(const fs::path& folder, const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (char** each = environ; *each; ++each) {
    std::string entry = *each;
    bool replaced = false;
    for (const auto& added : extra)
      replaced = replaced || entry.rfind(added.substr(0, added.find('=') + 1), 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  environment.push_back(std::string(kChildFolder) + "=" + folder.string());
  for (const auto& added : extra) environment.push_back(added);
  std::vector<char*> env;
  for (auto& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = std::string("--gtest_filter=") + ::testing::UnitTest::GetInstance()
                                                            ->current_test_info()
                                                            ->test_suite_name() +
                       "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  char* args[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, args, env.data()) != 0) return 0;
  return child;
}

// Waits (bounded) for the agent to have its prompt; answers its processes.
std::vector<pid_t> agent_waiting(const fs::path& folder) {
  std::vector<pid_t> agent;
  bool asked = eventually(
      [&] {
        agent = read_pids(folder / "pids");
        std::ifstream log(folder / "agent.log");
        std::string all((std::istreambuf_iterator<char>(log)), {});
        return agent.size() == 2 && all.find("session/prompt") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(asked) << "the agent never got its prompt";
  return agent;
}

// Waits (bounded) for the child to end; answers its wait status.
int ended(pid_t child) {
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the program did not end within 60 s";
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return status;
}

std::string describe(int status) {
  return WIFSIGNALED(status) ? std::string("killed by ") + strsignal(WTERMSIG(status))
                             : "exit status " + std::to_string(WEXITSTATUS(status));
}

// No process of the agent's group is left (any survivor is ended here).
void expect_gone(const std::vector<pid_t>& agent) {
  EXPECT_TRUE(support::all_gone(agent, 10s)) << "a process of the agent's group is left";
  for (pid_t pid : agent)
    if (!support::process_gone(pid)) ::kill(pid, SIGKILL);
}

fs::path scratch_folder() {
  char pattern[] = "/tmp/tarvik-termination-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {};
  return pattern;
}

TEST(Termination, ASignalDuringAnOutsideAgentsTurnEndsTheAgentsGroup) {
  if (const char* folder = std::getenv(kChildFolder)) {
    run_program_with_an_agent(folder);
    return;
  }
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    const fs::path folder = scratch_folder();
    ASSERT_FALSE(folder.empty());
    pid_t child = start_child(folder, {});
    ASSERT_NE(child, 0);

    // The agent and its helper are up, and the turn waits on the agent.
    std::vector<pid_t> agent = agent_waiting(folder);
    ::kill(child, number);
    int status = ended(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    expect_gone(agent);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

// The X server going away (the session's display ends under the program)
// ends the program too, after the same exit work.
TEST(Termination, ALostDisplayDuringAnOutsideAgentsTurnEndsTheAgentsGroup) {
  if (const char* folder = std::getenv(kChildFolder)) {
    run_program_with_an_agent(folder);
    return;
  }
  const fs::path folder = scratch_folder();
  ASSERT_FALSE(folder.empty());
  // A display of the test's own, to be ended under the program.
  const fs::path number_file = folder / "display";
  // -noreset: a server that resets as its last client leaves turns away
  // whoever connects meanwhile.
  std::string command = "Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset 3>" +
                        number_file.string() + " >/dev/null 2>&1 & echo $!";
  std::string started = output_of("sh -c '" + command + "'");
  const pid_t server = static_cast<pid_t>(std::atol(started.c_str()));
  ASSERT_GT(server, 0) << started;
  std::string display;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(number_file);
    std::getline(in, display);
    return !display.empty();
  }));
  pid_t child = start_child(folder, {"DISPLAY=:" + display});
  ASSERT_NE(child, 0);
  std::vector<pid_t> agent = agent_waiting(folder);
  ::kill(server, SIGKILL);
  int status = ended(child);
  EXPECT_TRUE(WIFEXITED(status)) << describe(status);
  expect_gone(agent);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
