// The page's side of prompts: answering or dismissing a question.
#pragma once

#include <string>

#include "prompts/prompts.h"
#include "apperr/error.h"
#include "bridge/registry.h"

namespace app {

class PromptService {
 public:
  explicit PromptService(prompts::Prompts& prompts) : prompts_(prompts) {}

  apperr::Status Respond(std::string id, prompts::Answer answer);
  apperr::Status Cancel(std::string id);

  bridge::Service Bind();

 private:
  prompts::Prompts& prompts_;
};

}  // namespace app
