// The snippets page's service: list, save and delete saved commands.
#pragma once

#include <string>
#include <vector>

#include "app/vaults.h"
#include "bridge/registry.h"
#include "snippet/store.h"

namespace app {

class SnippetService {
 public:
  SnippetService(snippet::Store& store, EmitFn emit) : store_(store), emit_(std::move(emit)) {}

  apperr::Result<std::vector<snippet::Snippet>> List();
  // On success "snippets:changed" carries the sorted list, also when the
  // save changed nothing.
  apperr::Result<snippet::Snippet> Save(snippet::Input input);
  apperr::Status Delete(std::string id);

  bridge::Service Bind();

 private:
  void changed();

  snippet::Store& store_;
  EmitFn emit_;
};

}  // namespace app
