// The native file dialogs and the application chooser. A worker thread
// asks, the dialog runs on the main thread, and the answer comes back
// through a condition variable the worker waits on (the main thread itself
// never waits).
#include <chrono>
#include <condition_variable>
#include <optional>

#include "shell/gtk_private.h"

namespace shell::native {

// The answer of one dialog, handed from the main thread to the waiting
// caller. Only the first answer counts. (Not in an unnamed namespace: the
// member template RunDialog names it.)
template <typename T>
struct DialogAnswer {
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the first answer arrives; the waiter tests it in a loop, so a spurious wakeup does
  // no harm.
  std::optional<T> value;

  void Set(T v) {
    std::lock_guard lk(mu);
    if (value) return;
    value = std::move(v);
    cv.notify_all();
  }
};

// Posts show to the main thread and blocks the calling worker until show's answer callback has
// stored a value, or until the application quits, which gives an error instead.
template <typename T>
apperr::Result<T> NativeApplication::RunDialog(
    std::function<void(GtkWindow* parent, std::function<void(T)> answer)> show) {
  // Waiting here on the main thread would block the very loop that has to run the posted dialog.
  if (OnMainThread()) return apperr::Error::Plain("dialogs are opened from worker threads only");
  // Shared, because the worker may give up on quit while the dialog is still open; a late answer
  // then still has a valid place to go.
  auto answer = std::make_shared<DialogAnswer<T>>();
  std::weak_ptr<bool> alive = alive_;
  PostToMain([this, alive, answer, show = std::move(show)] {
    // Checked before any member is touched, since this may be gone by the time the task runs. The
    // caller gets a default answer, the same as a cancelled dialog.
    if (alive.expired()) return answer->Set(T{});
    show(DialogParent(), [answer](T v) { answer->Set(std::move(v)); });
  });
  std::unique_lock lk(answer->mu);
  while (!answer->value) {
    // Once the loop has ended no answer can come; the shutdown must not
    // wait for this worker.
    if (loopEnded_ || quitRequested_)
      return apperr::Error::Plain("the dialog was closed because Shellwick is quitting");
    // Only Set signals this condition variable, so the wait is cut into 200 ms slices to notice a
    // quit as well.
    answer->cv.wait_for(lk, std::chrono::milliseconds(200));
  }
  return std::move(*answer->value);
}

// The options are captured by copy because the lambda runs later on the main thread, when a worker
// that gave up may already have returned.
apperr::Result<DialogChoice> NativeApplication::SaveFileDialog(const SaveDialogOptions& o) {
  return RunFileChooser([o](GtkWindow* parent) {
    const std::string& title = o.title.empty() ? o.message : o.title;
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_file_chooser_set_create_folders(fc, o.canCreateDirectories);
    gtk_file_chooser_set_show_hidden(fc, o.showHiddenFiles);
    if (!o.defaultDirectory.empty())
      gtk_file_chooser_set_current_folder(fc, o.defaultDirectory.c_str());
    if (!o.defaultFilename.empty())
      gtk_file_chooser_set_current_name(fc, o.defaultFilename.c_str());
    return d;
  });
}

apperr::Result<DialogChoice> NativeApplication::OpenFileDialog(const OpenDialogOptions& o) {
  return RunFileChooser([o](GtkWindow* parent) {
    // A folder chooser appears only when directories are allowed and files are not; with both
    // allowed, or neither, it is the ordinary open dialog.
    GtkFileChooserAction action = o.canChooseDirectories && !o.canChooseFiles
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(o.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_create_folders(fc, o.canCreateDirectories);
    gtk_file_chooser_set_show_hidden(fc, o.showHiddenFiles);
    if (!o.defaultDirectory.empty())
      gtk_file_chooser_set_current_folder(fc, o.defaultDirectory.c_str());
    return d;
  });
}

// Prefers the active window, then the one named "main", then the first that has a widget; null if
// there is none. With "a", "main" and "z" visited in that order and none active, "a" is taken
// first, "main" replaces it and "z" changes nothing.
GtkWindow* NativeApplication::DialogParent() const {
  GtkWindow* fallback = nullptr;
  for (const auto& [name, w] : windows_) {
    if (!w->window) continue;
    if (gtk_window_is_active(GTK_WINDOW(w->window))) return GTK_WINDOW(w->window);
    if (!fallback || name == "main") fallback = GTK_WINDOW(w->window);
  }
  return fallback;
}

// Shared part of the save and open dialogs: make builds and configures the chooser on the main
// thread, and this adds the common settings and turns the response into a DialogChoice.
apperr::Result<DialogChoice> NativeApplication::RunFileChooser(
    std::function<GtkFileChooserNative*(GtkWindow* parent)> make) {
  using Done = std::function<void(DialogChoice)>;
  return RunDialog<DialogChoice>([make = std::move(make)](GtkWindow* parent, Done done) {
    GtkFileChooserNative* dialog = make(parent);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The C callback can carry only a pointer, so done is moved to the heap; the closure's destroy
    // notify deletes it when the signal connection goes away.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
          DialogChoice choice;
          // Any other response leaves path unset, which is how a caller tells a cancel from an
          // accepted choice.
          if (response == GTK_RESPONSE_ACCEPT) {
            choice.path.emplace();
            if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              *choice.path = f;
              g_free(f);
            }
          }
          (*static_cast<Done*>(p))(std::move(choice));
          // Drops the reference obtained at creation; a native chooser is not a widget, so no
          // parent window owns it.
          g_object_unref(d);
        }),
        new Done(std::move(done)), [](gpointer p, GClosure*) { delete static_cast<Done*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

// Same scheme as the file choosers, but with a GTK dialog widget, which is destroyed rather than
// unreferenced once it has answered.
apperr::Result<AppChoice> NativeApplication::ChooseApp(const AppChooserOptions& o) {
  using Done = std::function<void(AppChoice)>;
  return RunDialog<AppChoice>([o](GtkWindow* parent, Done done) {
    GFile* file = g_file_new_for_path(o.path.c_str());
    GtkWidget* dialog = gtk_app_chooser_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), file);
    g_object_unref(file);
    gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
    if (!o.rememberLabel.empty()) {
      GtkWidget* remember = gtk_check_button_new_with_label(o.rememberLabel.c_str());
      GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
      gtk_box_pack_end(GTK_BOX(area), remember, FALSE, FALSE, 6);
      gtk_widget_show(remember);
      // Kept on the dialog so that the response handler, which receives only the dialog and done,
      // can find the check box again.
      g_object_set_data(G_OBJECT(dialog), "shellwick-remember", remember);
    }
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
          AppChoice choice;
          if (response == GTK_RESPONSE_OK) {
            if (GAppInfo* info = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(d))) {
              // An application without a desktop file ID has a null id, which leaves app at its
              // default.
              if (const char* id = g_app_info_get_id(info)) choice.app = id;
              g_object_unref(info);
            }
            auto* remember =
                static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(d), "shellwick-remember"));
            // Without a label no check box was made, the lookup gives null and always is false.
            choice.always =
                remember && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(remember));
          }
          (*static_cast<Done*>(p))(std::move(choice));
          // Must come last: it destroys the check box read above along with the dialog.
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new Done(std::move(done)), [](gpointer p, GClosure*) { delete static_cast<Done*>(p); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  });
}

}  // namespace shell::native
