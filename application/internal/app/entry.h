// What the entry point hands to the desktop shell.
#pragma once

#include <string>

#include "app/app.h"
#include "bridge/http.h"
#include "shell/shell.h"

namespace app {

// The shell's options: name, services, events, the page's files behind the
// security-policy middleware, the copy key binding and the shutdown hook.
shell::AppOptions MakeShellOptions(App& app, int devServerPort, bridge::AssetHandler files);

// The main window: "main", 1280 × 800, frameless, the page background colour,
// zoom 1.125 without the user's zoom control, file drops on.
shell::WindowOptions MainWindowOptions(const std::string& startUrl);

}  // namespace app
