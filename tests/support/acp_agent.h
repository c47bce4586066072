// The scripted test agent (acp_test_agent.mjs, on the protocol's SDK) as
// tests use it: a folder of its own with the script, the log of what the
// agent received (each message checked against the protocol's schema), and
// launch specs or stand-in programs that start it.
//
//   support::TestAgent agent({{"prompt", {{"steps", ...}}}});
//   auto connection = agents::acp::Connection::spawn(agent.spec());
//   ...
//   EXPECT_THAT(agent.methods(), ElementsAre("initialize", "session/new"));
//   EXPECT_EQ(agent.invalid(), std::vector<std::string>{});
//
// Header-only, since it finds the script through TARVIK_SOURCE_DIR.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/launch.h"
#include "agents/programs.h"

namespace support {

inline std::filesystem::path test_agent_script() {
  return std::filesystem::path(TARVIK_SOURCE_DIR) / "tests/support/acp_test_agent.mjs";
}

// Whether a process is gone: no such process, or only its zombie left.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits up to `limit` for every process of `pids` to be gone.
inline bool all_gone(const std::vector<pid_t>& pids,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool gone = true;
    for (pid_t pid : pids) gone = gone && process_gone(pid);
    if (gone) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class TestAgent {
 public:
  using Json = nlohmann::json;

  // An Act-mode turn as the screen-tool tests script it: a word of
  // commentary, a look at the screen, a click at (100, 100) on the 0-1000
  // scale, then the closing text.
  static Json look_and_click_script() {
    return Json{
        {"prompt",
         {{"steps",
           {{{"chunk", "Looking first."}},
            {{"screen_tool", "screenshot"}, {"arguments", {{"purpose", "look"}}}, {"id", "t1"}},
            {{"screen_tool", "click"},
             {"arguments", {{"x", 100}, {"y", 100}, {"purpose", "the field"}}},
             {"id", "t2"}},
            {{"chunk", "Clicked the field."}}}},
          {"stopReason", "end_turn"}}}};
  }

  explicit TestAgent(Json script = Json::object()) {
    char pattern[] = "/tmp/tarvik-agent-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    script["log"] = (folder_ / "log.jsonl").native();
    script["pid_file"] = (folder_ / "pids").native();
    std::ofstream(folder_ / "script.json") << script.dump();
  }
  ~TestAgent() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path script_file() const { return folder_ / "script.json"; }

  // A launch spec that runs the agent under `name`.
  agents::LaunchSpec spec(std::string name = "Codex") const {
    agents::LaunchSpec spec;
    spec.name = std::move(name);
    spec.program = agents::find_program("node").value_or("node");
    spec.args = {test_agent_script().native()};
    spec.env = {{"TARVIK_TEST_AGENT_SCRIPT", script_file().native()}};
    spec.asking_modes = {"default"};
    spec.sign_in_hint = "Open Settings and choose Sign in.";
    return spec;
  }

  // Writes an executable stand-in named `name` into `folder` that starts
  // this agent (with its script) whatever arguments it gets; answers its path.
  std::filesystem::path stand_in(const std::filesystem::path& folder,
                                 const std::string& name) const {
    std::filesystem::create_directories(folder);
    std::filesystem::path file = folder / name;
    std::ofstream(file) << "#!/bin/sh\nTARVIK_TEST_AGENT_SCRIPT='" << script_file().native()
                        << "' exec '" << agents::find_program("node").value_or("node").native()
                        << "' '" << test_agent_script().native() << "' \"$@\"\n";
    ::chmod(file.c_str(), 0755);
    return file;
  }

  // Every line of the log, in order.
  std::vector<Json> log() const {
    std::vector<Json> entries;
    std::ifstream in(folder_ / "log.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) entries.push_back(Json::parse(line));
    return entries;
  }
  // The messages the agent received, in order.
  std::vector<Json> received() const {
    std::vector<Json> messages;
    for (auto& entry : log())
      if (entry.contains("message")) messages.push_back(entry["message"]);
    return messages;
  }
  // The methods of the requests and notifications it received, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (auto& message : received())
      if (message.is_object() && message.contains("method"))
        names.push_back(message["method"].get<std::string>());
    return names;
  }
  // What was wrong with each received message that broke the schema.
  std::vector<std::string> invalid() const {
    std::vector<std::string> problems;
    for (auto& entry : log())
      if (entry.contains("valid") && !entry["valid"].get<bool>()) problems.push_back(entry.dump());
    return problems;
  }
  // The log entries of one event ("started", "permission-answer", ...).
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> found;
    for (auto& entry : log())
      if (entry.value("event", "") == name) found.push_back(entry);
    return found;
  }
  // The agent's pid and its helper's, once it has written them.
  std::vector<pid_t> pids(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pid_t> found;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(folder_ / "pids");
      found.clear();
      for (pid_t pid; in >> pid;) found.push_back(pid);
      if (!found.empty()) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return found;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace support
