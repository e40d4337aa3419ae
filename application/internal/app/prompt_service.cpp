/*
 * Passes the page's replies to the shared prompt registry: Respond resolves a prompt with an
 * answer, and Cancel resolves it with none.
 */
#include "app/prompt_service.h"

namespace app {

apperr::Status PromptService::Respond(std::string id, prompts::Answer answer) {
  return prompts_.Resolve(id, std::move(answer));
}

apperr::Status PromptService::Cancel(std::string id) { return prompts_.Resolve(id, std::nullopt); }

bridge::Service PromptService::Bind() {
  return {"PromptService",
          {bridge::Bind("Respond", this, &PromptService::Respond),
           bridge::Bind("Cancel", this, &PromptService::Cancel)}};
}

}  // namespace app
