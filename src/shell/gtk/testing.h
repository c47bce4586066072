// Test access to a GtkApp's pages, for the GUI tests and benches only: put an
// outside page into a window past the navigation rule (to show that such a
// page cannot reach the core), and run script in a window's page. Call from a
// thread other than the main one while the app runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/gtk/gtk_app.h"

namespace shell::gtk::testing {

// Starts loading `html` as the page at `base_uri` in the window `label`.
Status load_foreign_page(GtkApp& app, std::string_view label, std::string_view html,
                         std::string_view base_uri);

// Gives the pages WebKit's built-in mock microphone and camera in place of
// real devices. Call while the app runs.
Status use_mock_capture_devices(GtkApp& app);

// Writes what the X server shows of the window `label` as a PNG file.
Status snapshot_png(GtkApp& app, std::string_view label, const std::filesystem::path& file);

// Calls `observer` on the main thread with every message a page posts, before
// the bridge handles it. Set it before the app runs.
void observe_page_messages(
    GtkApp& app, std::function<void(const std::string& window, const std::string& text)> observer);

// Runs `script` in the page of `label` and answers its value as JSON text
// ("undefined" when it has none).
Result<std::string> evaluate(GtkApp& app, std::string_view label, std::string_view script,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Writes what the web view of `label` renders (its visible area, with a
// transparent background) as a PNG file. Under X11 without a compositing
// manager the transparent windows show black on screen, so this is the way
// to look at their pages there.
Status snapshot(GtkApp& app, std::string_view label, const std::string& png_path,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace shell::gtk::testing
