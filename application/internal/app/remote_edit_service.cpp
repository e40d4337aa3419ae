/*
 * Reduces the four bound calls to two flags, edit and choose, and picks the target from the kind
 * of pane. Every call ends in dispatch, which returns the target's status unchanged.
 */
#include "app/remote_edit_service.h"

#include "base/text.h"

namespace app {

apperr::Status RemoteEditService::dispatch(const base::Context& ctx, const fs::Pane& pane,
                                           const std::string& path, bool edit, bool choose) {
  if (pane.kind == "local") {
    // Refused before choose is looked at, so Edit and EditWith give the same error on a local
    // pane.
    if (edit)
      return apperr::Error::New(apperr::kInvalidArgument,
                                "This file is on your computer. Use Open to edit it with a local app.");
    return opener_.OpenFile(ctx, path, choose);
  }
  if (pane.kind == "remote") {
    // The session id picks the connection. An ok status can arrive before the application opens,
    // as the download may still be running.
    if (edit) return choose ? edits_.EditWith(ctx, pane.sessionId, path) : edits_.Edit(ctx, pane.sessionId, path);
    return choose ? edits_.OpenWith(ctx, pane.sessionId, path) : edits_.Open(ctx, pane.sessionId, path);
  }
  // Any other kind, such as "cloud" or an empty one, ends here; the kind itself goes only into the
  // detail.
  return apperr::Error::New(apperr::kInvalidArgument,
                            "We couldn't find that file pane. Reopen the Files view.")
      .WithDetail("pane kind " + base::text::Quote(pane.kind));
}

apperr::Status RemoteEditService::Open(const base::Context& ctx, fs::Pane pane, std::string path) {
  return dispatch(ctx, pane, path, false, false);
}
apperr::Status RemoteEditService::OpenWith(const base::Context& ctx, fs::Pane pane, std::string path) {
  return dispatch(ctx, pane, path, false, true);
}
apperr::Status RemoteEditService::Edit(const base::Context& ctx, fs::Pane pane, std::string path) {
  return dispatch(ctx, pane, path, true, false);
}
apperr::Status RemoteEditService::EditWith(const base::Context& ctx, fs::Pane pane, std::string path) {
  return dispatch(ctx, pane, path, true, true);
}

std::vector<bridge::Operation> RemoteEditService::Operations() {
  // Bound to this instance, so it must outlive the returned operations.
  return {bridge::Bind("Open", this, &RemoteEditService::Open),
          bridge::Bind("OpenWith", this, &RemoteEditService::OpenWith),
          bridge::Bind("Edit", this, &RemoteEditService::Edit),
          bridge::Bind("EditWith", this, &RemoteEditService::EditWith)};
}

}  // namespace app
