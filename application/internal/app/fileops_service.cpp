/*
 * Carries the page's file operations from the bridge to the fileops and dircache functions. Each
 * pane operation first resolves its pane to a file system and returns the resolver's error
 * unchanged if that fails. Operations that go through paneFS also get hooks that drop cached
 * listings of a remote session, while Suggest uses the shared cache directly.
 */
#include "app/fileops_service.h"

namespace app {

// Pairs the resolved file system with two cache hooks. For a local pane, or a remote one without a
// session id, both hooks stay empty, so code that calls them must allow for that.
apperr::Result<fileops::PaneFS> FileOpsService::paneFS(const base::Context& ctx, const fs::Pane& pane) {
  auto fsys = resolve_(ctx, pane);
  if (!fsys.ok()) return fsys.error();
  fileops::PaneFS p;
  p.fs = *fsys;
  if (pane.kind == "remote" && !pane.sessionId.empty()) {
    // The session id is copied because the hook may run after pane is gone. The service itself is
    // captured by pointer and must outlive the returned PaneFS.
    p.forget = [this, session = pane.sessionId](const std::string& dir) { cache_.Forget(session, dir); };
    p.forgetTree = [this, session = pane.sessionId](const std::string& dir) {
      cache_.ForgetTree(session, dir);
    };
  }
  return p;
}

apperr::Status FileOpsService::Mkdir(const base::Context& ctx, fs::Pane pane, std::string path) {
  auto p = paneFS(ctx, pane);
  if (!p.ok()) return p.error();
  return MakeFolder(ctx, *p, path);
}

apperr::Status FileOpsService::CreateFile(const base::Context& ctx, fs::Pane pane,
                                          std::string path) {
  auto p = paneFS(ctx, pane);
  if (!p.ok()) return p.error();
  return fileops::CreateEmptyFile(ctx, *p, path);
}

apperr::Status FileOpsService::Rename(const base::Context& ctx, fs::Pane pane,
                                      std::string oldPath, std::string newPath) {
  auto p = paneFS(ctx, pane);
  if (!p.ok()) return p.error();
  return RenameEntry(ctx, *p, oldPath, newPath);
}

apperr::Result<fileops::DeleteSummary> FileOpsService::DeleteSummary(const base::Context& ctx,
                                                            fs::Pane pane, std::string folder,
                                                            std::vector<std::string> names) {
  auto p = paneFS(ctx, pane);
  if (!p.ok()) return p.error();
  return fileops::SummarizeDelete(ctx, *p, folder, names);
}

apperr::Status FileOpsService::Delete(const base::Context& ctx, fs::Pane pane, std::string folder,
                                      std::vector<std::string> names) {
  auto p = paneFS(ctx, pane);
  if (!p.ok()) return p.error();
  return DeleteEntries(ctx, *p, folder, names);
}

apperr::Result<std::vector<std::string>> FileOpsService::Exists(const base::Context& ctx,
                                                                fs::Pane pane, std::string folder,
                                                                std::vector<std::string> names) {
  auto p = paneFS(ctx, pane);
  if (!p.ok()) return p.error();
  return fileops::ExistingNames(ctx, *p, folder, names);
}

apperr::Result<std::string> FileOpsService::ChooseFolder(std::string start) {
  // Without a shell getter the picker receives a null shell and has to answer that case itself.
  // The getter is asked on each call, so the shell may be set up after this service.
  return fileops::ChooseLocalFolder(shell_ ? shell_() : nullptr, start);
}

apperr::Result<std::vector<dircache::PathSuggestion>> FileOpsService::Suggest(const base::Context& ctx,
                                                                    fs::Pane pane,
                                                                    std::string text,
                                                                    bool hidden) {
  // Resolves the pane directly instead of through paneFS, since no invalidation hooks are passed
  // on here.
  auto fsys = resolve_(ctx, pane);
  if (!fsys.ok()) return fsys.error();
  if (pane.kind == "remote" && !pane.sessionId.empty()) {
    // The source is a local variable passed by pointer, valid only until this call returns. Other
    // panes pass null in its place.
    dircache::RemoteSource src = dircache::SourceFor(pane.sessionId, *fsys);
    return dircache::Suggest(ctx, **fsys, cache_, &src, text, hidden);
  }
  return dircache::Suggest(ctx, **fsys, cache_, nullptr, text, hidden);
}

std::vector<bridge::Operation> FileOpsService::Operations() {
  // The strings are the names by which callers look the operations up, so renaming a method must
  // leave its string alone unless the callers change too.
  return {bridge::Bind("Mkdir", this, &FileOpsService::Mkdir),
          bridge::Bind("CreateFile", this, &FileOpsService::CreateFile),
          bridge::Bind("Rename", this, &FileOpsService::Rename),
          bridge::Bind("DeleteSummary", this, &FileOpsService::DeleteSummary),
          bridge::Bind("Delete", this, &FileOpsService::Delete),
          bridge::Bind("Exists", this, &FileOpsService::Exists),
          bridge::Bind("ChooseFolder", this, &FileOpsService::ChooseFolder),
          bridge::Bind("Suggest", this, &FileOpsService::Suggest)};
}

}  // namespace app
