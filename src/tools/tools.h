// The agent's tools: the seven categories the settings enable, which
// category each tool belongs to, and the executor that runs one tool by name
// with its JSON arguments. The executor trusts the safety policy's judgement
// (tools/safety.h) and repeats none of its checks; every failure is carried
// in the outcome as {"error": sentence}, never thrown or returned as an
// error. Call `execute` from a worker thread (the agent turn's), never from
// the main thread: some tools hand work to the main thread and wait for it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace shell {
class App;
}

namespace tools {

using Json = base::json::Json;

enum class ToolCategory {
  kScreen,
  kClipboard,
  kFileRead,
  kFileWrite,
  kUIControl,
  kShell,
  kBrowser
};

// A file as the question about writing to it saw it: whether one was there
// and, if so, which one (device and inode) and by how many names.
struct SeenFile {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t names = 0;
  static SeenFile of(const struct stat& info) {
    return {.exists = true,
            .device = static_cast<std::uint64_t>(info.st_dev),
            .inode = static_cast<std::uint64_t>(info.st_ino),
            .names = static_cast<std::uint64_t>(info.st_nlink)};
  }
  bool operator==(const SeenFile&) const = default;
};

// Where the user approved a write or a new folder (links followed), and
// what the question saw there; with nothing seen, what is there when the
// write starts stands in for it. Also the folder the write goes into (for
// a new folder, the nearest one on its way that existed), and what that
// was: a folder swapped meanwhile (for a bind mount of a private one, say)
// is another place, whatever its path.
struct WriteApproval {
  std::string path;
  std::optional<SeenFile> seen{};
  std::string folder{};
  std::optional<SeenFile> folder_seen{};
  WriteApproval(std::string approved, std::optional<SeenFile> saw = std::nullopt,  // NOLINT
                std::string into = {}, std::optional<SeenFile> into_seen = std::nullopt)
      : path(std::move(approved)),
        seen(std::move(saw)),
        folder(std::move(into)),
        folder_seen(std::move(into_seen)) {}
  bool operator==(const WriteApproval&) const = default;
};

// "Screen", "Clipboard", "FileRead", "FileWrite", "UIControl", "Shell",
// "Browser": the exact texts `allowed_tool_categories` holds.
std::string_view category_name(ToolCategory category);

// The category of a tool by its exact name; any unknown name is Shell.
ToolCategory category_for(std::string_view name);

// One execution: the tool's JSON result ({"error": text} when it failed),
// whether it succeeded, and how long it took, waits included.
struct Outcome {
  Json result = Json::object();
  bool success = false;
  std::uint64_t duration_ms = 0;
};

// Runs the tool `name` (exact, case-sensitive) with `args` (an object; other
// values count as no arguments). An unknown name gives "Unknown tool: NAME".
// `write_target` is the file or folder the user approved a write to (the
// safety verdict's): write_file and create_dir then act there and nowhere
// else, reaching it through no link, and write_file writes only the file
// the question saw there (or a file it makes itself). Blocks the
// calling worker thread until the tool is done.
Outcome execute(::shell::App& app, std::string_view name, const Json& args,
                const std::optional<WriteApproval>& write_target = std::nullopt);

}  // namespace tools
