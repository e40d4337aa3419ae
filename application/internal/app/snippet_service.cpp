/*
 * Passes the page's snippet calls to the store and emits the new list after each successful save
 * or delete.
 */
#include "app/snippet_service.h"

namespace app {

apperr::Result<std::vector<snippet::Snippet>> SnippetService::List() { return store_.List(); }

apperr::Result<snippet::Snippet> SnippetService::Save(snippet::Input input) {
  auto saved = store_.Save(input);
  if (saved.ok()) changed();
  return saved;
}

apperr::Status SnippetService::Delete(std::string id) {
  auto st = store_.Delete(id);
  if (st.ok()) changed();
  return st;
}

// Reads the list from the store again, so it must run after the write for the event to show it.
void SnippetService::changed() { emit_("snippets:changed", store_.List()); }

bridge::Service SnippetService::Bind() {
  return {"SnippetService",
          {bridge::Bind("List", this, &SnippetService::List),
           bridge::Bind("Save", this, &SnippetService::Save),
           bridge::Bind("Delete", this, &SnippetService::Delete)}};
}

}  // namespace app
