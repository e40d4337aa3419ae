// The file dialogs and the application chooser of shells without native ones (browser mode: the page runs
// in someone else's browser, which has no way to hand a chosen path back).
#include "shell/shell.h"

namespace shell {

apperr::Result<DialogChoice> Application::SaveFileDialog(const SaveDialogOptions&) {
  return apperr::Error::Plain("this shell has no native file dialogs");
}

apperr::Result<DialogChoice> Application::OpenFileDialog(const OpenDialogOptions&) {
  return apperr::Error::Plain("this shell has no native file dialogs");
}

apperr::Result<AppChoice> Application::ChooseApp(const AppChooserOptions&) {
  return apperr::Error::Plain("this shell has no application chooser", kNoAppChooser);
}

}  // namespace shell
