// Shared by the GUI tests that drive the test desktop's own programs
// (xdotool, xprop, xwininfo, openbox, xcompmgr): a command line's output, a
// child started with its input and output discarded, and the desktop's
// accessibility switch.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace {

// Everything a shell command line writes to its standard output.
inline std::string read_pipe(const std::string& line) {
  std::string text;
  FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  while (std::size_t read = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, read);
  pclose(pipe);
  return text;
}

// Runs a command line and answers what it printed, standard error included
// (each is bounded by `timeout`).
inline std::string output_of(const std::string& command) {
  return read_pipe("timeout 10 " + command + " 2>&1");
}

// Runs a shell command line (bounded) and answers its standard output only.
inline std::string sh(const std::string& command) {
  return read_pipe("timeout 10 sh -c '" + command + "' 2>/dev/null");
}

// Turns the desktop's accessibility on, as a screen reader or the desktop's
// settings do: the accessibility bus runs (the test desktop starts it on
// request) and says it is enabled, so programs started afterwards join it.
inline void turn_accessibility_on() {
  output_of("gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.a11y.Bus.GetAddress");
  output_of(
      "gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m "
      "org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>'");
}

inline bool window_manager_running() {
  return output_of("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
}

// Starts `program` with no input and its output thrown away; a failed start
// fails the test.
inline std::optional<base::process::Child> quiet(const std::string& program,
                                                 std::vector<std::string> args = {}) {
  auto started = base::process::Child::start({.program = program,
                                              .args = std::move(args),
                                              .input = base::process::Stdio::kNull,
                                              .output = base::process::Stdio::kNull,
                                              .error = base::process::Stdio::kNull});
  EXPECT_TRUE(started) << program << ": " << (started ? "" : started.error());
  if (!started) return std::nullopt;
  return std::move(*started);
}

}  // namespace
