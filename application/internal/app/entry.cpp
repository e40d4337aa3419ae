/*
 * Assembles the options with which the desktop shell starts the app and opens its main window. The
 * shell's callbacks are turned into calls on the App or events to a window, and the page's files
 * are wrapped in the policy middleware.
 */
#include "app/entry.h"

#include "app/csp.h"
#include "app/files_dropped.h"

namespace app {

shell::AppOptions MakeShellOptions(App& app, int devServerPort, bridge::AssetHandler files) {
  // The origin is read once, here, and the policy text is then fixed, so the terminal socket must
  // have its origin before this call.
  std::string policy = ContentSecurityPolicy(app.Terms().Origin(), devServerPort);
  shell::AppOptions o;
  o.name = "Shellwick";
  o.description = "SSH terminal and SFTP client";
  o.services = &app.Services();
  o.events = &app.Events();
  o.assets = CSPMiddleware(policy, CSPMetaTag(policy), std::move(files));
  // This and the callbacks below hold app by reference, so it must outlive the shell's use of
  // these options.
  o.keyBindings["ctrl+shift+c"] = [&app](const std::string& window) {
    app.EmitTo(window, "menu:command", base::Json{{"command", "terminal.copy"}});
  };
  o.onShutdown = [&app] { app.Shutdown(); };
  o.onFilesDropped = [&app](const std::string& window, const std::vector<std::string>& paths,
                            const std::map<std::string, std::string>& attrs) {
    HandleFilesDropped(app.Events(), window, paths, attrs);
  };
  o.log = app.Log();
  return o;
}

shell::WindowOptions MainWindowOptions(const std::string& startUrl) {
  shell::WindowOptions w;
  w.name = "main";
  w.title = "Shellwick";
  w.width = 1280;
  w.height = 800;
  w.minWidth = 900;
  w.minHeight = 560;
  w.frameless = true;
  w.bgRed = 20;
  w.bgGreen = 16;
  w.bgBlue = 25;
  w.bgAlpha = 255;
  w.url = startUrl;
  w.zoom = 1.125;
  w.disableZoomControl = true;
  w.enableFileDrop = true;
  return w;
}

}  // namespace app
