// Which shell commands a page may call. Plug-in commands ("plugin:window|hide")
// pass the permission table: granted keys per window label, for the
// application's own pages only. The program's own commands (bare names) skip
// the table and go to the command handler, but only from the application's own
// pages. Also the address rule of the opener's open command. The table is
// built once and never changes; any thread may read it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace shell {

// One grant (or refusal) of a command key.
struct PermissionGrant {
  bool own_pages_only = true;         // the application's own pages, no remote address
  std::vector<std::string> windows;   // window labels, compared whole and case-sensitively
  std::vector<std::string> webviews;  // web view labels (none here)
};

struct PermissionTable {
  // Command key ("plugin:window|hide") → its grants.
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> granted;
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> refused;
};

// The table the application is built with: 101 plug-in command keys, each
// granted to the seven window labels; no refusals.
PermissionTable resolved_permission_table();

enum class PageOrigin { kOwn, kOther };

struct Caller {
  std::string_view window;
  std::string_view webview;
  PageOrigin origin = PageOrigin::kOwn;
};

bool is_plugin_command(std::string_view command);

// Whether `caller` may call `command`; the error names the command.
Status check_access(const PermissionTable& table, std::string_view command, const Caller& caller);

// Whether a page may have `address` opened: it matches the opener's rule,
// "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+" with Unicode word characters
// (the error then names the rule), and `openable_address` takes it (no white
// space or control character anywhere, UTF-8). The page applies the same rule
// before it shows a link (web/src/bridge/opener.ts); both are tested against
// one table of cases, tests/shell/testdata/open-addresses.json.
Status check_open_rule(std::string_view address);

}  // namespace shell
