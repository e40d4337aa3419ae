// The file service's operations on entries and the path box: Mkdir,
// CreateFile, Rename, DeleteSummary, Delete, Exists, ChooseFolder and
// Suggest. FSService owns the panes and listings; it appends Operations()
// to its own bindings, so these sit under its name on the bridge.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dircache/dircache.h"
#include "fileops/fileops.h"
#include "dircache/suggest.h"
#include "bridge/registry.h"
#include "fs/listing.h"

namespace shell {
class Application;
}

namespace app {

// The file system of a pane as the file service resolves it: local, or the
// browsing SFTP file system of the pane's session (opened on first use).
// An unknown kind fails with the file service's "reopen the Files view".
using PaneResolver =
    std::function<apperr::Result<std::shared_ptr<fs::FS>>(const base::Context&, const fs::Pane&)>;

class FileOpsService {
 public:
  FileOpsService(PaneResolver resolve, dircache::DirCache& cache,
                 std::function<shell::Application*()> shell)
      : resolve_(std::move(resolve)), cache_(cache), shell_(std::move(shell)) {}

  apperr::Status Mkdir(const base::Context& ctx, fs::Pane pane, std::string path);
  apperr::Status CreateFile(const base::Context& ctx, fs::Pane pane, std::string path);
  apperr::Status Rename(const base::Context& ctx, fs::Pane pane, std::string oldPath,
                        std::string newPath);
  apperr::Result<fileops::DeleteSummary> DeleteSummary(const base::Context& ctx, fs::Pane pane,
                                              std::string folder, std::vector<std::string> names);
  apperr::Status Delete(const base::Context& ctx, fs::Pane pane, std::string folder,
                        std::vector<std::string> names);
  apperr::Result<std::vector<std::string>> Exists(const base::Context& ctx, fs::Pane pane,
                                                  std::string folder,
                                                  std::vector<std::string> names);
  apperr::Result<std::string> ChooseFolder(std::string start);
  apperr::Result<std::vector<dircache::PathSuggestion>> Suggest(const base::Context& ctx, fs::Pane pane,
                                                      std::string text, bool hidden);

  // The bindings above, for FSService::Bind.
  std::vector<bridge::Operation> Operations();

 private:
  // The pane's file system with the cache hooks of a remote pane.
  apperr::Result<fileops::PaneFS> paneFS(const base::Context& ctx, const fs::Pane& pane);

  PaneResolver resolve_;
  dircache::DirCache& cache_;
  std::function<shell::Application*()> shell_;
};

}  // namespace app
