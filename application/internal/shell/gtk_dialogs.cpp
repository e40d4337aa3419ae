// The native file dialogs. A worker thread asks, the dialog runs on the main
// thread, and the answer comes back through a condition variable the worker
// waits on (the main thread itself never waits).
#include <chrono>
#include <condition_variable>

#include "shell/gtk_private.h"

namespace shell::native {

namespace {

// The answer of one file dialog, handed from the main thread to the waiting
// caller.
struct ChooserAnswer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  DialogChoice choice;
};

void Answer(ChooserAnswer& a, DialogChoice choice) {
  std::lock_guard lk(a.mu);
  a.done = true;
  a.choice = std::move(choice);
  a.cv.notify_all();
}

}  // namespace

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

GtkWindow* NativeApplication::DialogParent() const {
  GtkWindow* fallback = nullptr;
  for (const auto& [name, w] : windows_) {
    if (!w->window) continue;
    if (gtk_window_is_active(GTK_WINDOW(w->window))) return GTK_WINDOW(w->window);
    if (!fallback || name == "main") fallback = GTK_WINDOW(w->window);
  }
  return fallback;
}

apperr::Result<DialogChoice> NativeApplication::RunFileChooser(
    std::function<GtkFileChooserNative*(GtkWindow* parent)> make) {
  if (OnMainThread())
    return apperr::Error::Plain("file dialogs are opened from worker threads only");
  auto answer = std::make_shared<ChooserAnswer>();
  std::weak_ptr<bool> alive = alive_;
  PostToMain([this, alive, answer, make = std::move(make)] {
    if (alive.expired()) return Answer(*answer, DialogChoice{});
    GtkFileChooserNative* dialog = make(DialogParent());
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
          auto& a = **static_cast<std::shared_ptr<ChooserAnswer>*>(p);
          DialogChoice choice;
          if (response == GTK_RESPONSE_ACCEPT) {
            choice.path.emplace();
            if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              *choice.path = f;
              g_free(f);
            }
          }
          Answer(a, std::move(choice));
          g_object_unref(d);
        }),
        new std::shared_ptr<ChooserAnswer>(answer),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<ChooserAnswer>*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  std::unique_lock lk(answer->mu);
  while (!answer->done) {
    // Once the loop has ended no answer can come; the shutdown must not
    // wait for this worker.
    if (loopEnded_ || quitRequested_)
      return apperr::Error::Plain("the file dialog was closed because Shellwick is quitting");
    answer->cv.wait_for(lk, std::chrono::milliseconds(200));
  }
  return std::move(answer->choice);
}

}  // namespace shell::native
