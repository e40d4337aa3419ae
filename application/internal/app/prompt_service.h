// The page's side of prompts: answering or dismissing a question.
#pragma once

#include <string>

#include "app/prompts.h"
#include "apperr/error.h"
#include "bridge/registry.h"

namespace app {

class PromptService {
 public:
  explicit PromptService(Prompts& prompts) : prompts_(prompts) {}

  apperr::Status Respond(std::string id, Answer answer);
  apperr::Status Cancel(std::string id);

  bridge::Service Bind();

 private:
  Prompts& prompts_;
};

}  // namespace app
