// Builds without GTK have only browser mode.
#include "shell/shell.h"

namespace shell {
void PrepareNativeEnvironment() {}

apperr::Result<std::unique_ptr<Application>> NewNativeApplication(AppOptions) {
  return apperr::Error::New(apperr::kInternal,
                            "This build of Shellwick has no native windows. Run it with --serve "
                            "to use a browser instead.");
}
}  // namespace shell
