// Keyboard-interactive rounds with arbitrary server questions and arbitrary
// answers from the page: the asker must map them to answers or a clean
// error, never crash, and never ask with a malformed request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "prompts/prompts.h"

namespace {

// Splits input into NUL-separated parts: questions first, then "--", then
// the page's answer values and choice.
std::vector<std::string> Parts(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size && out.size() < 64; ++i) {
    if (data[i] == 0)
      out.emplace_back();
    else
      out.back() += static_cast<char>(data[i]);
  }
  return out;
}

// Answers every prompt request at once with what the input says.
class AnsweringPeer : public bridge::Peer {
 public:
  prompts::Prompts* prompts = nullptr;
  std::optional<prompts::Answer> answer;
  std::string Window() const override { return "main"; }
  void Send(std::string message) override {
    auto msg = base::Parse(message);
    if (!msg.ok() || msg->value("name", "") != "prompt:request") return;
    const auto& req = (*msg)["payload"];
    // The request is what the page renders: fields are labelled strings.
    for (const auto& f : req.value("fields", base::Json::array()))
      if (!f["label"].is_string() || !f["secret"].is_boolean()) __builtin_trap();
    (void)prompts->Resolve(req["id"].get<std::string>(), answer);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bridge::Events* events = [] {
    auto* e = new bridge::Events(std::make_shared<base::MemoryLogger>());
    e->Register("prompt:request");
    e->Register("prompt:closed");
    return e;
  }();
  static prompts::Prompts* prompts = new prompts::Prompts(*events);
  static auto peer = [] {
    auto p = std::make_shared<AnsweringPeer>();
    p->prompts = prompts;
    events->Attach(p);
    return p;
  }();

  auto parts = Parts(data, size);
  std::vector<std::string> questions, values;
  std::vector<bool> echo;
  bool inAnswers = false;
  for (auto& p : parts) {
    if (p == "--") {
      inAnswers = true;
      continue;
    }
    if (inAnswers) {
      values.push_back(p);
    } else {
      echo.push_back(!p.empty() && (p[0] & 1));
      questions.push_back(p);
    }
  }
  peer->answer = values.empty() ? std::nullopt
                                : std::optional<prompts::Answer>(prompts::Answer(values, values.back()));
  prompts::UICredentials creds(*prompts, "");
  session::Target t;
  t.host = "h";
  auto got = creds.KeyboardInteractive(base::Context(), t, questions.empty() ? "" : questions[0], "",
                                       questions, echo);
  // Either exactly one answer per question, or an error.
  if (got.ok() && got->size() != questions.size()) __builtin_trap();
  return 0;
}
