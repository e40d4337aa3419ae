/*
 * Blocks a connecting or transferring task on a question until the page answers, the user cancels
 * or the task's context ends. Ask puts a shared record in the table, announces it and sleeps on
 * the record's condition variable; Resolve takes the record out, fills its reply and wakes the
 * sleeper. The table has its own lock and each record another, and the two are never held
 * together. UICredentials and AskFileExists build the requests and turn the raw answers into typed
 * results; UICredentials first tries a saved password or the environment, which can spare the user
 * a dialog.
 */
#include "prompts/prompts.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <string_view>

#include "base/ids.h"
#include "base/secret_bytes.h"
#include "base/text.h"
#include "profile/keypath.h"
#include "session/target.h"

namespace prompts {

namespace {

constexpr const char* kRequestEvent = "prompt:request";
constexpr const char* kClosedEvent = "prompt:closed";

// Server texts and typed answers lose ASCII white space at the ends only.
std::string trim(std::string_view s) {
  return std::string(base::text::Trim(s, base::text::kAsciiSpace));
}

// Changes A to Z only, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An unset variable comes back empty, just like one set to nothing, so callers need a single empty
// check to decide whether to ask.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The result when the user dismisses a sign-in question or the answer doesn't fit it; a context
// that ends is reported by Ask with its own error.
apperr::Error canceled() { return apperr::Error::New(apperr::kCanceled, apperr::kCanceledMessage); }

}  // namespace

// ---- records ---------------------------------------------------------------

void to_json(base::Json& j, const PromptField& f) {
  j = base::Json::object();
  j["label"] = f.label;
  j["secret"] = f.secret;
}

void to_json(base::Json& j, const FileInfo& f) {
  j = base::Json::object();
  j["name"] = f.name;
  j["dir"] = f.dir;
  j["size"] = f.size;
  j["modTime"] = base::FormatRFC3339(f.modTime);
}

void to_json(base::Json& j, const FileExistsPrompt& p) {
  j = base::Json::object();
  j["direction"] = p.direction;
  j["source"] = p.source;
  j["target"] = p.target;
}

// The keys up to title are written even when empty, as target is for a passphrase question. The
// later ones appear only when they hold something.
void to_json(base::Json& j, const PromptRequest& r) {
  j = base::Json::object();
  j["id"] = r.id;
  j["sessionId"] = r.sessionId;
  j["kind"] = r.kind;
  j["target"] = r.target;
  j["title"] = r.title;
  base::SetIfNotEmpty(j, "message", r.message);
  base::SetIfNotEmpty(j, "fields", r.fields);
  if (r.hostKey) j["hostKey"] = *r.hostKey;
  base::SetIfNotEmpty(j, "profileName", r.profileName);
  if (r.fileExists) j["fileExists"] = *r.fileExists;
  base::SetIfNotEmpty(j, "confirm", r.confirm);
}

Answer::~Answer() {
  for (auto& v : values) base::Wipe(v);
}

void from_json(const base::Json& j, Answer& a) {
  if (!j.is_object()) throw std::invalid_argument("an answer must be an object");
  // Starts from a blank answer, so a key missing from j can't leave a value from earlier use of a.
  a = Answer();
  if (auto it = j.find("values"); it != j.end() && !it->is_null())
    a.values = it->get<std::vector<std::string>>();
  if (auto it = j.find("choice"); it != j.end() && !it->is_null())
    a.choice = it->get<std::string>();
  if (auto it = j.find("always"); it != j.end() && !it->is_null()) a.always = it->get<bool>();
}

void to_json(base::Json& j, const PromptClosed& c) {
  j = base::Json::object();
  j["id"] = c.id;
}

// ---- registry --------------------------------------------------------------

struct Prompts::Waiting {
  // Set before the record enters the table and not written afterwards, which is why ForSessions
  // may read it without taking mu.
  PromptRequest request;
  base::Mutex mu;
  std::condition_variable cv;
  // Kept apart from reply because a cancel is an empty reply: without this flag the waiting task
  // couldn't tell a cancel from no reply yet.
  bool replied GUARDED_BY(mu) = false;  // the reply slot is filled (answer or cancel)
  std::optional<Answer> reply GUARDED_BY(mu);
  bool ctxDone GUARDED_BY(mu) = false;
};

apperr::Result<std::optional<Answer>> Prompts::Ask(const base::Context& ctx,
                                                   PromptRequest request) {
  request.id = base::NewID();
  if (request.sessionId.empty()) request.sessionId = ctx.Value(session::kSessionKey);

  auto w = std::make_shared<Waiting>();
  w->request = request;
  {
    base::MutexLock lk(mu_);
    // The record must be in the table before the event goes out; otherwise a quick answer would
    // reach Resolve first and get not_found.
    waiting_.emplace(request.id, w);
  }
  events_.EmitForSession(request.sessionId, kRequestEvent, base::Json(request));

  // Registered before waiting; runs at once when ctx has already ended.
  base::StopCallback stop = ctx.OnDone([w] {
    {
      // Setting the flag under the lock closes the gap between the waiter's check and its sleep,
      // where a notification would be lost. The callback holds its own reference to the record, so
      // the record outlives this call if need be.
      base::MutexLock lk(w->mu);
      w->ctxDone = true;
    }
    w->cv.notify_all();
  });

  base::MutexLock lk(w->mu);
  while (!w->replied && !w->ctxDone) w->cv.wait(lk.Native());
  // A reply wins even when the context has ended too. On this return lk, declared after stop, is
  // destroyed first, so the record is unlocked before the callback is taken down, the same order
  // as the two lines below.
  if (w->replied) return std::move(w->reply);
  lk.Unlock();
  stop.Reset();

  // The context ended first. Whoever takes the prompt out of the table sends
  // its one "prompt:closed": here, or a Resolve that got in just before.
  bool removed;
  {
    base::MutexLock tl(mu_);
    removed = waiting_.erase(request.id) > 0;
  }
  if (removed) events_.Emit(kClosedEvent, base::Json(PromptClosed{request.id}));
  if (auto err = ctx.Err()) return *err;
  return apperr::Error::Canceled();
}

apperr::Status Prompts::Resolve(const std::string& id, std::optional<Answer> answer) {
  std::shared_ptr<Waiting> w;
  {
    base::MutexLock lk(mu_);
    auto it = waiting_.find(id);
    if (it != waiting_.end()) {
      // Finding and erasing under one lock lets a single caller claim the prompt; a second answer
      // to the same id gets not_found. The moved pointer keeps the record alive outside the table.
      w = std::move(it->second);
      waiting_.erase(it);
    }
  }
  if (!w)
    return apperr::Error::New(apperr::kNotFound,
                              "This request is no longer active. Please try the operation again.");
  {
    base::MutexLock lk(w->mu);
    w->reply = std::move(answer);
    w->replied = true;
  }
  w->cv.notify_all();
  events_.Emit(kClosedEvent, base::Json(PromptClosed{id}));
  return {};
}

std::vector<PromptRequest> Prompts::ForSessions(const std::vector<std::string>& sessionIds) const {
  std::vector<PromptRequest> out;
  base::MutexLock lk(mu_);
  for (const auto& [id, w] : waiting_) {
    // The loop runs over prompts, not sessions, so an id listed twice doesn't return a prompt
    // twice. A prompt without a session matches only an empty id in the list.
    if (std::find(sessionIds.begin(), sessionIds.end(), w->request.sessionId) != sessionIds.end())
      out.push_back(w->request);
  }
  return out;
}

// ---- sign-in questions -----------------------------------------------------

UICredentials::UICredentials(Prompts& prompts, std::string profileName)
    : prompts_(prompts),
      profileName_(std::move(profileName)),
      envPassword_(envValue("SHELLWICK_PASSWORD")),
      envPassphrase_(envValue("SHELLWICK_PASSPHRASE")) {}

UICredentials::~UICredentials() {
  base::Wipe(savedPassword_);
  base::Wipe(envPassword_);
  base::Wipe(envPassphrase_);
}

void UICredentials::SetSavedPassword(std::string password) {
  base::Wipe(savedPassword_);
  savedPassword_ = std::move(password);
}

// Returns a reference into this object, so it holds only until SetSavedPassword or destruction;
// callers copy it into their results.
const std::string& UICredentials::knownPassword() const {
  return savedPassword_.empty() ? envPassword_ : savedPassword_;
}

// Leaves sessionId empty, so Ask fills it from the context.
PromptRequest UICredentials::signInRequest(const session::Target& t, std::string kind,
                                           std::string title) const {
  PromptRequest r;
  r.kind = std::move(kind);
  r.target = t.String();
  r.title = std::move(title);
  r.profileName = profileName_;
  return r;
}

apperr::Result<std::string> UICredentials::Username(const base::Context& ctx,
                                                    const session::Target& t) {
  PromptRequest r = signInRequest(t, "username", "Username");
  r.fields = {{"Username", false}};
  auto a = prompts_.Ask(ctx, std::move(r));
  if (!a.ok()) return std::move(a).error();
  if (!*a || (*a)->values.size() != 1) return canceled();
  std::string user = trim((*a)->values[0]);
  if (user.empty()) return canceled();
  return user;
}

apperr::Result<session::PasswordAnswer> UICredentials::Password(const base::Context& ctx,
                                                                const session::Target& t) {
  session::PasswordAnswer out;
  if (!knownPassword().empty()) {
    out.password = knownPassword();
    return out;
  }
  PromptRequest r = signInRequest(t, "password", "Password");
  r.message = "Enter the SSH password for " + r.target + " to continue.";
  r.fields = {{"Password", true}};
  auto a = prompts_.Ask(ctx, std::move(r));
  if (!a.ok()) return std::move(a).error();
  if (!*a || (*a)->values.size() != 1) return canceled();
  Answer& ans = **a;
  if (ans.choice == "keypaste") {
    // Outer white space goes and exactly one line break is put at the end: a key pasted with three
    // trailing line breaks ends with one.
    out.key = trim(ans.values[0]) + "\n";
  } else if (ans.choice == "keyfile") {
    out.keyFile = profile::CleanKeyPath(ans.values[0]);
  } else {
    // Any other choice, an empty one included, means a typed password. It isn't trimmed, since
    // spaces at its ends may belong to it.
    out.password = ans.values[0];
  }
  return out;
}

apperr::Result<std::string> UICredentials::Passphrase(const base::Context& ctx,
                                                      const std::string& label) {
  if (!envPassphrase_.empty()) return envPassphrase_;
  PromptRequest r;
  r.kind = "passphrase";
  r.title = "Key passphrase";
  r.message = "Enter the password that protects the SSH key " + label + " to continue.";
  r.fields = {{"Passphrase", true}};
  r.profileName = profileName_;
  auto a = prompts_.Ask(ctx, std::move(r));
  if (!a.ok()) return std::move(a).error();
  // A dismissed dialog and an empty passphrase both count as having no credential, unlike the
  // other sign-in questions, which report a cancellation.
  if (!*a || (*a)->values.size() != 1 || (*a)->values[0].empty()) return session::NoCredential();
  return (*a)->values[0];
}

apperr::Result<std::vector<std::string>> UICredentials::KeyboardInteractive(
    const base::Context& ctx, const session::Target& t, const std::string& name,
    const std::string& instruction, const std::vector<std::string>& questions,
    const std::vector<bool>& echo) {
  // A round without questions needs no dialog.
  if (questions.empty()) return std::vector<std::string>{};
  // A question with no matching echo entry counts as hidden, so a short list can't put a secret on
  // screen.
  auto echoed = [&](std::size_t i) { return i < echo.size() && echo[i]; };

  const std::string& known = knownPassword();
  // The known password goes out unasked only for a single hidden question that mentions a
  // password. "Password:" qualifies; "Verification code:", or two questions in one round, opens
  // the dialog.
  if (!known.empty() && questions.size() == 1 && !echoed(0) &&
      lower(questions[0]).find("password") != std::string::npos)
    return std::vector<std::string>{known};

  std::string title = trim(name);
  PromptRequest r = signInRequest(t, "kbdint", title.empty() ? "Server login" : title);
  r.message = trim(instruction);
  for (std::size_t i = 0; i < questions.size(); ++i) {
    std::string label = trim(questions[i]);
    // Drops one closing colon: "Password: " is trimmed to "Password:" and becomes "Password". A
    // colon inside the text stays.
    if (!label.empty() && label.back() == ':') label = trim(label.substr(0, label.size() - 1));
    r.fields.push_back({std::move(label), !echoed(i)});
  }
  auto a = prompts_.Ask(ctx, std::move(r));
  if (!a.ok()) return std::move(a).error();
  // The values are matched to the questions by position, so a different count is refused.
  if (!*a || (*a)->values.size() != questions.size()) return canceled();
  return std::move((*a)->values);
}

apperr::Result<session::HostKeyDecision> UICredentials::UnknownHostKey(
    const base::Context& ctx, const session::Target& t, const hostkey::Result& key) {
  PromptRequest r = signInRequest(t, "hostkey-unknown", "Unknown host key");
  r.message = "The authenticity of " + key.Host + " can't be established.";
  r.hostKey = key;
  auto a = prompts_.Ask(ctx, std::move(r));
  if (!a.ok()) return std::move(a).error();
  if (*a && (*a)->choice == "save") return session::HostKeyDecision::Store;
  if (*a && (*a)->choice == "once") return session::HostKeyDecision::Once;
  return canceled();
}

apperr::Result<session::HostKeyDecision> UICredentials::ChangedHostKey(
    const base::Context& ctx, const session::Target& t, const hostkey::Result& key) {
  PromptRequest r = signInRequest(t, "hostkey-changed", "Host key changed");
  r.message = "The host key for " + key.Host + " does not match the key on record.";
  r.hostKey = key;
  // The host alone, without user or port, is the text to type for confirmation.
  r.confirm = t.host;
  auto a = prompts_.Ask(ctx, std::move(r));
  if (!a.ok()) return std::move(a).error();
  if (*a && (*a)->choice == "once") return session::HostKeyDecision::Once;
  if (*a && (*a)->choice == "replace") return session::HostKeyDecision::Store;
  // Dismissing keeps the stored key: the caller stops the connection as a
  // changed key, not as a cancellation.
  return session::HostKeyDecision::Reject;
}

// ---- file conflicts --------------------------------------------------------

apperr::Result<Decision> AskFileExists(Prompts& prompts, const base::Context& ctx,
                                       const FileConflict& conflict) {
  PromptRequest r;
  r.sessionId = conflict.sessionId;
  r.kind = "file-exists";
  r.target = conflict.target.name;
  r.title = "Target file already exists";
  r.fileExists = FileExistsPrompt{conflict.direction, conflict.source, conflict.target};
  auto a = prompts.Ask(ctx, std::move(r));
  if (!a.ok()) return std::move(a).error();

  Decision d;
  // Stands unless a known choice replaces it, so an unknown one also leaves always false.
  d.action = "cancel";
  if (!*a) return d;
  const Answer& ans = **a;
  const std::string& c = ans.choice;
  if (c == "skip" || c == "overwrite" || c == "resume" || c == "cancel") {
    d.action = c;
    d.always = ans.always;
  } else if (c == "rename") {
    d.action = "rename";
    // An answer without values still yields "rename", with an empty name for the caller to handle.
    if (!ans.values.empty()) d.name = ans.values[0];
    d.always = ans.always;
  }
  return d;
}

}  // namespace prompts
