// The file service's Open, OpenWith, Edit and EditWith: a file of this
// computer goes straight to its application, a remote one is downloaded and
// opened (and, for Edit, watched) by the remote-edit manager. FSService's
// bindings take these under its name.
#pragma once

#include <string>
#include <vector>

#include "openwith/open_with_files.h"
#include "openwith/remote_edit.h"
#include "bridge/registry.h"
#include "fs/listing.h"

namespace app {

class RemoteEditService {
 public:
  RemoteEditService(openwith::LocalOpener& opener, openwith::EditManager& edits) : opener_(opener), edits_(edits) {}

  apperr::Status Open(const base::Context& ctx, fs::Pane pane, std::string path);
  apperr::Status OpenWith(const base::Context& ctx, fs::Pane pane, std::string path);
  apperr::Status Edit(const base::Context& ctx, fs::Pane pane, std::string path);
  apperr::Status EditWith(const base::Context& ctx, fs::Pane pane, std::string path);

  std::vector<bridge::Operation> Operations();

 private:
  apperr::Status dispatch(const base::Context& ctx, const fs::Pane& pane, const std::string& path,
                          bool edit, bool choose);

  openwith::LocalOpener& opener_;
  openwith::EditManager& edits_;
};

}  // namespace app
