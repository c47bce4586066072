#include "app/tray.h"

#include "app/window_manager.h"

namespace app::tray {

shell::TraySpec menu() {
  return shell::TraySpec{
      .id = "main",
      .tooltip = "Tarvik",
      .items = {{.id = "settings", .text = "Settings\u2026"},
                {.id = "", .text = ""},
                {.id = "quit", .text = "Quit Tarvik"}},
  };
}

void on_item(shell::App& app, const std::string& id) {
  if (id == "settings") {
    window_manager::show_settings(app);
  } else if (id == "quit") {
    // The exit itself happens in the event loop afterwards.
    app.exit(0);
  }
}

}  // namespace app::tray
