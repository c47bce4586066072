// Program search over the PATH for children and the well-known folders.
#include "agents/programs.h"

#include <string>

#include "agents/login_path.h"
#include "base/process.h"

namespace agents {

std::optional<std::filesystem::path> find_in(const std::vector<std::filesystem::path>& folders,
                                             std::string_view name) {
  std::optional<std::filesystem::path> cannot_run;
  for (const auto& folder : folders) {
    if (!folder.is_absolute()) continue;
    std::filesystem::path candidate = folder / name;
    switch (base::process::examine_program(candidate)) {
      case base::process::ProgramFile::kExecutable:
        return candidate;
      case base::process::ProgramFile::kNotExecutable:
        if (!cannot_run) cannot_run = std::move(candidate);
        break;
      case base::process::ProgramFile::kAbsent:
        break;
    }
  }
  return cannot_run;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  std::vector<std::filesystem::path> folders;
  if (auto path = base::process::child_path()) {
    std::string_view rest = *path;
    for (;;) {
      auto colon = rest.find(':');
      folders.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (auto& folder : extra_dirs()) folders.push_back(std::move(folder));
  return find_in(folders, name);
}

}  // namespace agents
