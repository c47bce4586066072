// The tray icon's menu and what its items do: open the settings (or the
// welcome window for a signed-out user) and quit. Menu events arrive on the
// main thread.
#pragma once

#include <string>

#include "shell/app.h"

namespace app::tray {

// Icon id "main", tooltip "Tarvik"; items "Settings…", a separator and
// "Quit Tarvik".
shell::TraySpec menu();

// Handles the chosen item by its id; unknown ids do nothing.
void on_item(shell::App& app, const std::string& id);

}  // namespace app::tray
