// Questions to the user. A background task registers a prompt, the page shows
// it as a dialog and answers through PromptService, and the task resumes.
// Prompts that belong to a session go to the windows that show that session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "bridge/events.h"
#include "hostkey/verifier.h"
#include "session/credentials.h"

namespace prompts {

struct PromptField {
  std::string label;
  bool secret = false;  // the input is hidden
};
void to_json(base::Json& j, const PromptField& f);

// One side of a file conflict in the transfer queue.
struct FileInfo {
  std::string name;  // last path element
  std::string dir;   // the folder
  int64_t size = 0;
  base::SystemTime modTime{};
};
void to_json(base::Json& j, const FileInfo& f);

struct FileExistsPrompt {
  std::string direction;  // "upload" or "download"
  FileInfo source;
  FileInfo target;  // the destination file that already exists
};
void to_json(base::Json& j, const FileExistsPrompt& p);

struct PromptRequest {
  std::string id;
  std::string sessionId;  // may be empty
  std::string kind;
  std::string target;  // what the question is about, usually user@host:port
  std::string title;
  std::string message;
  std::vector<PromptField> fields;
  std::optional<hostkey::Result> hostKey;
  std::string profileName;
  std::optional<FileExistsPrompt> fileExists;
  std::string confirm;  // text the user types to confirm a dangerous choice
};
// Keys in a fixed order; optional ones are left out when empty.
void to_json(base::Json& j, const PromptRequest& r);

// The page's answer. Values may hold passwords, so they are wiped when the
// answer is dropped.
struct Answer {
  std::vector<std::string> values;  // one per field
  std::string choice;
  bool always = false;

  Answer() = default;
  Answer(std::vector<std::string> v, std::string c, bool a = false)
      : values(std::move(v)), choice(std::move(c)), always(a) {}
  Answer(const Answer&) = default;
  Answer(Answer&&) = default;
  Answer& operator=(const Answer&) = default;
  Answer& operator=(Answer&&) = default;
  ~Answer();
};
// Every key may be missing (or null); a key of the wrong type throws.
void from_json(const base::Json& j, Answer& a);

struct PromptClosed {
  std::string id;
};
void to_json(base::Json& j, const PromptClosed& c);

// The registry of prompts waiting for an answer.
class Prompts {
 public:
  explicit Prompts(bridge::Events& events) : events_(events) {}
  Prompts(const Prompts&) = delete;
  Prompts& operator=(const Prompts&) = delete;

  // Sends the request and blocks until it is answered (an Answer), cancelled
  // (nullopt, no error) or ctx ends (ctx's error). The request gets a fresh
  // id; without a session id it takes the one ctx carries.
  apperr::Result<std::optional<Answer>> Ask(const base::Context& ctx, PromptRequest request);

  // Hands an answer (nullopt for cancel) to a waiting prompt; never waits for
  // the asking task. not_found when the prompt is no longer waiting.
  apperr::Status Resolve(const std::string& id, std::optional<Answer> answer);

  // The requests of the waiting prompts of these sessions, in no fixed order.
  std::vector<PromptRequest> ForSessions(const std::vector<std::string>& sessionIds) const;

 private:
  struct Waiting;

  bridge::Events& events_;
  mutable base::Mutex mu_;  // guards waiting_ only
  std::unordered_map<std::string, std::shared_ptr<Waiting>> waiting_ GUARDED_BY(mu_);
};

// The sign-in questions of one connection attempt.
class UICredentials : public session::Credentials {
 public:
  // Reads SHELLWICK_PASSWORD and SHELLWICK_PASSPHRASE now.
  UICredentials(Prompts& prompts, std::string profileName);
  ~UICredentials() override;
  UICredentials(const UICredentials&) = delete;
  UICredentials& operator=(const UICredentials&) = delete;

  // The password stored with the host; set before the attempt starts.
  void SetSavedPassword(std::string password);

  apperr::Result<std::string> Username(const base::Context& ctx,
                                       const session::Target& t) override;
  apperr::Result<session::PasswordAnswer> Password(const base::Context& ctx,
                                                   const session::Target& t) override;
  apperr::Result<std::string> Passphrase(const base::Context& ctx,
                                         const std::string& label) override;
  apperr::Result<std::vector<std::string>> KeyboardInteractive(
      const base::Context& ctx, const session::Target& t, const std::string& name,
      const std::string& instruction, const std::vector<std::string>& questions,
      const std::vector<bool>& echo) override;
  apperr::Result<session::HostKeyDecision> UnknownHostKey(const base::Context& ctx,
                                                          const session::Target& t,
                                                          const hostkey::Result& key) override;
  apperr::Result<session::HostKeyDecision> ChangedHostKey(const base::Context& ctx,
                                                          const session::Target& t,
                                                          const hostkey::Result& key) override;

 private:
  // The saved password, else SHELLWICK_PASSWORD; empty when neither is set.
  const std::string& knownPassword() const;
  PromptRequest signInRequest(const session::Target& t, std::string kind, std::string title) const;

  Prompts& prompts_;
  std::string profileName_;
  std::string savedPassword_;
  std::string envPassword_;
  std::string envPassphrase_;
};

// What a transfer's conflict question is about.
struct FileConflict {
  std::string itemId;
  std::string batchId;
  std::string sessionId;
  std::string direction;
  FileInfo source;
  FileInfo target;
};

// The user's answer to a conflict.
struct Decision {
  std::string action;  // "skip", "overwrite", "rename", "resume" or "cancel"
  std::string name;    // the new name, for "rename"
  bool always = false;  // apply to the rest of the batch
};

// The transfer queue's question when a destination file already exists. A
// dismissed question or an unknown choice cancels; a prompt error is returned.
apperr::Result<Decision> AskFileExists(Prompts& prompts, const base::Context& ctx,
                                       const FileConflict& conflict);

}  // namespace prompts
