// The resolved permission table and the access check. The table is kept as
// data (plug-in → granted commands); the windows that get each grant are the
// four made at start and the three made while the program runs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "shell/permissions.h"

#include <pcre2.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <utility>

#include "shell/opener.h"

namespace shell {
namespace {

const std::vector<std::string>& window_labels() {
  static const std::vector<std::string> labels = {"controlbar", "hud",   "main",   "overlay",
                                                  "settings",   "toast", "welcome"};
  return labels;
}

struct PluginGrants {
  const char* plugin;
  std::initializer_list<const char*> commands;
};

// Granted plug-in commands, by plug-in. Everything else of the plug-ins
// (window close/create/set_title…, webview creation, app hide/show, every
// global-shortcut command, shell execute/spawn/kill/stdin_write) is refused by
// not being here.
const PluginGrants kGranted[] = {
    {"app",
     {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
      "remove_listener", "supports_multiple_windows"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
      "set_show_menu_on_left_click"}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window",
     {"get_all_windows",
      "scale_factor",
      "inner_position",
      "outer_position",
      "inner_size",
      "outer_size",
      "is_fullscreen",
      "is_minimized",
      "is_maximized",
      "is_focused",
      "is_decorated",
      "is_resizable",
      "is_maximizable",
      "is_minimizable",
      "is_closable",
      "is_visible",
      "is_enabled",
      "title",
      "current_monitor",
      "primary_monitor",
      "monitor_from_point",
      "available_monitors",
      "cursor_position",
      "theme",
      "is_always_on_top",
      "activity_name",
      "scene_identifier",
      "internal_toggle_maximize",
      "center",
      "show",
      "hide",
      "set_focus",
      "set_position",
      "set_size",
      "set_always_on_top",
      "start_dragging"}},
    {"shell", {"open"}},
};

bool grant_applies(const PermissionGrant& grant, const Caller& caller) {
  if (grant.own_pages_only && caller.origin != PageOrigin::kOwn) return false;
  auto names = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::find(patterns.begin(), patterns.end(), label) != patterns.end();
  };
  return names(grant.windows, caller.window) || names(grant.webviews, caller.webview);
}

bool any_applies(const std::map<std::string, std::vector<PermissionGrant>, std::less<>>& map,
                 std::string_view command, const Caller& caller) {
  auto found = map.find(command);
  if (found == map.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const PermissionGrant& grant) { return grant_applies(grant, caller); });
}

constexpr const char* kOpenRule = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

struct CompiledRule {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  CompiledRule() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kOpenRule), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
    context = pcre2_match_context_create(nullptr);
    if (context) pcre2_set_match_limit(context, 100000);
  }
  ~CompiledRule() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

}  // namespace

PermissionTable resolved_permission_table() {
  PermissionTable table;
  for (const auto& plugin : kGranted)
    for (const char* command : plugin.commands)
      table.granted[std::string("plugin:") + plugin.plugin + "|" + command].push_back(
          PermissionGrant{.own_pages_only = true, .windows = window_labels(), .webviews = {}});
  return table;
}

bool is_plugin_command(std::string_view command) { return command.starts_with("plugin:"); }

Status check_access(const PermissionTable& table, std::string_view command, const Caller& caller) {
  if (!is_plugin_command(command)) {
    if (caller.origin == PageOrigin::kOwn) return {};
    return fail("The command " + std::string(command) +
                " can only be called from Tarvik's own pages.");
  }
  if (any_applies(table.granted, command, caller) && !any_applies(table.refused, command, caller))
    return {};
  return fail("The command " + std::string(command) + " is not allowed in the window \"" +
              std::string(caller.window) + "\".");
}

Status check_open_rule(std::string_view address) {
  static const CompiledRule rule;
  bool matched = false;
  if (rule.code) {
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(rule.code, nullptr);
    if (match) {
      // Invalid UTF-8 makes the match fail with an error: not opened.
      int result = pcre2_match(rule.code, reinterpret_cast<PCRE2_SPTR>(address.data()),
                               address.size(), 0, 0, match, rule.context);
      matched = result >= 0;
      pcre2_match_data_free(match);
    }
  }
  if (!matched)
    return fail("The address " + std::string(address) + " was not opened: it must match " +
                kOpenRule + ".");
  // What the opener itself refuses is refused here, so the one rule is whole.
  if (auto openable = openable_address(address); !openable) return fail(openable.error());
  return {};
}

}  // namespace shell
