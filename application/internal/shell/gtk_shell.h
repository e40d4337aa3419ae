// Two hooks that let a program look at the pages of its own native windows
// (the native smoke test uses them). This header pulls in no GTK headers.
#pragma once

#include <functional>
#include <string>

#include "apperr/error.h"
#include "shell/shell.h"

namespace shell {

// Runs script in the page of the named native window (in the page's own
// script world) and passes the JSON text of its value to done: "null" for
// undefined and for values JSON cannot hold. A missing window, a shell that
// is not native, or a script that throws gives an error instead. Callable
// from any thread; done runs on the GTK main thread (right away, on the
// calling thread, when the shell is not native).
void EvaluateInWindow(Application& app, const std::string& window, const std::string& script,
                      std::function<void(apperr::Result<std::string>)> done);

// Saves what the named native window's page shows (its visible part) as a
// PNG file at path. Threads and errors as for EvaluateInWindow.
void SnapshotWindowToPng(Application& app, const std::string& window, const std::string& path,
                         std::function<void(apperr::Status)> done);

}  // namespace shell
