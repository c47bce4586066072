// The fixed description of the application the shell is built with: its
// identity, the four windows that exist from the start, the page security
// settings, the development and packaging settings, the package details, the
// default window icon (also the tray icon's image), the embedded front end and
// the permission table. Built once at start from constants of the build and
// only read afterwards; any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/permissions.h"
#include "shell/window_setup.h"

namespace shell {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-DNS
};

struct SecuritySettings {
  // Sent with every page ("Content-Security-Policy"), script hashes added.
  std::string page_policy;
  // For pages loaded from the development server only.
  std::string development_policy;
  // The shell may add sources (the script hashes) to the policy's directives.
  bool policy_amendment = true;
  // Pages cannot load files from the disk: no file-serving protocol.
  bool file_protocol = false;
};

struct ShellConfig {
  Identity identity;
  std::vector<WindowSpec> windows;  // main, overlay, welcome, settings
  SecuritySettings security;
  // Transparent windows get a view that draws no background of its own.
  bool clear_view_background = true;
  std::string development_url;  // plain HTTP on the local machine, port 5173
  // A development build: every window loads its page from `development_url`
  // under the development policy, and the bridge takes commands from that
  // origin. Off in every other build.
  bool load_from_development_server = false;
  std::string frontend_folder;  // relative to the configuration's folder
  std::vector<std::string> package_icons;
};

// 32 × 32 RGBA, 8 bits per channel, rows from the top (4,096 bytes).
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct ShellContext {
  ShellConfig config;
  AssetTable assets;
  WindowIcon default_window_icon;
  PackageDetails package;
  PermissionTable permissions;
};

// Builds the context around `assets`. Reads nothing else and gives the same
// context every time.
ShellContext build_shell_context(AssetTable assets = AssetTable::embedded());

// Parses "MAJOR.MINOR.PATCH".
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace shell
