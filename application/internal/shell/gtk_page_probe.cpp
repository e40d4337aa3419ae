// Looking into a native window's web view from the program: running a script
// in it, saving its visible area as a PNG file.
#include "shell/gtk_shell.h"

#include "shell/gtk_private.h"

namespace shell {

namespace native {

// Returns before the script has finished: WebKit calls the lambda below later from the main loop,
// so done must not rely on anything in the caller's stack frame. It has to be called on the main
// thread, which WithWindowView arranges for EvaluateInWindow.
void Evaluate(WebKitWebView* view, const std::string& script, const char* world,
              std::function<void(apperr::Result<std::string>)> done) {
  // A C callback can capture nothing and gets a single pointer, so done travels on the heap until
  // the lambda takes it back.
  auto* cb = new std::function<void(apperr::Result<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        // Owns the callback again, so both the failure return and the normal end free it.
        std::unique_ptr<std::function<void(apperr::Result<std::string>)>> done(
            static_cast<std::function<void(apperr::Result<std::string>)>*>(p));
        GError* err = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        // A script that throws ends up here. The message is copied into why before g_clear_error
        // frees it.
        if (!value) {
          std::string why = err ? err->message : "no result";
          g_clear_error(&err);
          (*done)(apperr::Error::Plain("script failed: " + why));
          return;
        }
        // The script 1 + 1 yields the text 2, while a string result keeps its JSON quotes. A value
        // with no JSON form, such as undefined, gives a null pointer and is reported as null.
        char* json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*done)(std::move(text));
      },
      cb);
}

}  // namespace native

namespace {

// Hands the named window's web view to use on the main thread, or the reason
// there is none to fail (on the calling thread when the shell is not native).
void WithWindowView(Application& app, const std::string& window,
                    std::function<void(apperr::Error)> fail,
                    std::function<void(WebKitWebView*)> use) {
  auto* nativeApp = dynamic_cast<native::NativeApplication*>(&app);
  if (!nativeApp) return fail(apperr::Error::Plain("not a native shell"));
  // The queued lambda holds a raw nativeApp, so this token must be checked before that pointer is
  // used.
  std::weak_ptr<bool> alive = nativeApp->AliveToken();
  native::RunOnMain([nativeApp, alive, window, fail = std::move(fail), use = std::move(use)] {
    if (alive.expired()) return fail(apperr::Error::Plain("the application has closed"));
    WebKitWebView* view = nativeApp->FindView(window);
    // Also the outcome for a window that was closed earlier, since WindowClosed erases its entry.
    if (!view) return fail(apperr::Error::Plain("no window named " + window));
    use(view);
  });
}

}  // namespace

// Both lambdas hold a copy of done, but WithWindowView runs just one of them.
void EvaluateInWindow(Application& app, const std::string& window, const std::string& script,
                      std::function<void(apperr::Result<std::string>)> done) {
  WithWindowView(
      app, window, [done](apperr::Error err) { done(std::move(err)); },
      [script, done](WebKitWebView* view) { native::Evaluate(view, script, nullptr, done); });
}

void SnapshotWindowToPng(Application& app, const std::string& window, const std::string& path,
                         std::function<void(apperr::Status)> done) {
  WithWindowView(
      app, window, [done](apperr::Error err) { done(std::move(err)); },
      [path, done](WebKitWebView* view) {
        // Bundles what the completion callback needs behind its one pointer.
        struct Request {
          std::string path;
          std::function<void(apperr::Status)> done;
        };
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer p) {
              std::unique_ptr<Request> req(static_cast<Request*>(p));
              GError* err = nullptr;
              cairo_surface_t* surface =
                  webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
              if (!surface) {
                std::string why = err ? err->message : "no image";
                g_clear_error(&err);
                return req->done(apperr::Error::Plain("snapshot failed: " + why));
              }
              // Writes on the main thread, so the interface waits for the disk. Keeping the status
              // in st lets the surface be released before either outcome is reported.
              cairo_status_t st = cairo_surface_write_to_png(surface, req->path.c_str());
              cairo_surface_destroy(surface);
              if (st != CAIRO_STATUS_SUCCESS)
                return req->done(apperr::Error::Plain(std::string("could not write the PNG: ") +
                                                      cairo_status_to_string(st)));
              req->done(apperr::Status::Ok());
            },
            new Request{path, done});
      });
}

}  // namespace shell
