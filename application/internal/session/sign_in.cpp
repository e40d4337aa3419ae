// Signing in: public keys (files, stored keys, the agent), passwords and
// keyboard-interactive answers, in the order the target asks for, each
// question to the user asked with the budget paused.
#include <libssh/libssh.h>

#include <cstring>

#include "base/secret_bytes.h"
#include "session/agent.h"
#include "session/attempt.h"
#include "sshkey/private_key.h"
#include "sshkey/public_key.h"

namespace session {

using apperr::Error;
using base::Wipe;
using sshkey::KeyPtr;
using sshkey::KeyTypeName;

// Maps a libssh sign-in code to an outcome. The default branch takes SSH_AUTH_ERROR along with
// SSH_AUTH_INFO and SSH_AUTH_AGAIN, so a caller that expects a further prompt round must handle
// SSH_AUTH_INFO before calling this.
apperr::Result<AuthOutcome> Attempt::FromAuthCode(int rc) {
  switch (rc) {
    case SSH_AUTH_SUCCESS: return AuthOutcome::Success;
    case SSH_AUTH_PARTIAL: return AuthOutcome::Partial;
    case SSH_AUTH_DENIED: return AuthOutcome::Denied;
    default: return Failed("ssh: sign-in");
  }
}

// Makes one full public-key attempt with a key the caller keeps owning. ArmTimeout comes first,
// and when it returns false nothing is sent. The null user name makes libssh use the user already
// set on the session.
apperr::Result<AuthOutcome> Attempt::OfferKey(ssh_key key) {
  if (!ArmTimeout()) return Failed("ssh: sign-in");
  return FromAuthCode(ssh_userauth_publickey(ssh_, nullptr, key));
}

// Tries the import without a passphrase first, so the user is asked only when the key turns out to
// need one. There is a single retry: a wrong passphrase comes back as the second import's error.
// On success the raw key is released to the caller, who must free it.
apperr::Result<ssh_key> Attempt::ParseKey(const std::string& bytes, const std::string& name) {
  auto parsed = sshkey::ImportPrivateKey(ctx_, bytes, std::nullopt);
  if (!parsed.ok() && parsed.error().HasCode(sshkey::kPassphraseNeeded)) {
    auto pass = Asking(*budget_, [&] { return s_.Creds().Passphrase(ctx_, name); });
    if (!pass.ok()) return pass.error();
    std::string secret = std::move(pass).value();
    parsed = sshkey::ImportPrivateKey(ctx_, bytes, secret);
    Wipe(secret);
  }
  if (!parsed.ok()) return parsed.error();
  return std::move(parsed).value().release();
}

// The file's bytes are wiped whether or not parsing worked, and the returned key is owned by the
// caller, as with ParseKey.
apperr::Result<ssh_key> Attempt::LoadKeyFile(const std::string& path) {
  auto bytes = sshkey::ReadKeyFile(path);
  if (!bytes.ok()) return bytes.error();
  auto key = ParseKey(*bytes, path);
  Wipe(*bytes);
  return key;
}

// Offers credentials in a fixed order: the target's signers, then the agent's keys, then identity
// files. Success or Partial stops the search at once; a plain refusal moves on to the next key.
apperr::Result<AuthOutcome> Attempt::Publickey(bool useAgent, bool useTargetKeys) {
  lastMethod_ = "publickey";
  Log(LogLevel::Info, "auth: trying publickey");
  int offered = 0;
  std::optional<Error> lastErr;
  auto offer = [&](ssh_key key) -> std::optional<AuthOutcome> {
    ++offered;
    auto r = OfferKey(key);
    if (!r.ok()) {
      lastErr = r.error();
      return AuthOutcome::Denied;
    }
    if (*r != AuthOutcome::Denied) return *r;
    return std::nullopt;
  };
  if (useTargetKeys) {
    for (const auto& signer : target_.signers) {
      Log(LogLevel::Info, "auth: offering identity key " + signer->KeyType() + " " + signer->Fingerprint());
      if (auto r = offer(signer->Key())) return *r;
      if (lastErr) return *lastErr;
    }
  }
  if (useAgent) {
    std::string sock = s_.AgentSocket();
    // This connection serves only to list the keys. It is closed before libssh is pointed at the
    // same socket path and opens its own, and an agent that can't be reached or listed is logged
    // and passed over, so identity files still get their turn.
    auto fd = DialAgent(sock);
    if (!fd.ok()) {
      Log(LogLevel::Info, "auth: agent unavailable: " + fd.error().Text());
    } else {
      auto keys = ListAgentKeys(*fd);
      close(*fd);
      if (!keys.ok()) {
        Log(LogLevel::Warn, "auth: agent: " + keys.error().Text());
      } else {
        Log(LogLevel::Info, "auth: agent offered " + std::to_string(keys->size()) + " key(s)");
        if (!keys->empty()) {
          // Counts the whole agent list up front because ssh_userauth_agent walks through the keys
          // itself. One signer and three agent keys give 4, though only zero or non-zero matters
          // at the end.
          offered += static_cast<int>(keys->size());
          ssh_options_set(ssh_, SSH_OPTIONS_IDENTITY_AGENT, sock.c_str());
          if (!ArmTimeout()) return Failed("ssh: sign-in");
          auto r = FromAuthCode(ssh_userauth_agent(ssh_, nullptr));
          if (!r.ok()) return r.error();
          if (*r != AuthOutcome::Denied) return *r;
          // A server may hang up after too many refused keys; without this check the identity
          // files would be offered on a dead connection.
          if (!ssh_is_connected(ssh_)) return Failed("ssh: sign-in");
        }
      }
    }
  }
  if (useTargetKeys) {
    for (const auto& path : target_.identityFiles) {
      auto key = LoadKeyFile(path);
      if (!key.ok()) {
        // Cancellation ends the method, while a file that merely can't be loaded is skipped and
        // does not count as offered.
        if (ctx_.Done()) return *ctx_.Err();
        Log(LogLevel::Warn, "auth: key " + path + ": " + key.error().Text());
        continue;
      }
      // Takes over the raw key from LoadKeyFile, so it is freed at the end of each pass, including
      // the early returns.
      KeyPtr owned(*key);
      Log(LogLevel::Info, "auth: offering key " + path + " (" + KeyTypeName(owned.get()) + ")");
      if (auto r = offer(owned.get())) return *r;
      if (lastErr) return *lastErr;
    }
  }
  // Separates "nothing to offer" from "everything refused". With an empty agent and two unreadable
  // files the count stays 0, and SignIn keeps the resulting error to report if no other method
  // gets further.
  if (offered == 0) return NoCredential();
  return AuthOutcome::Denied;
}

// The answer may hold a password, a pasted key or a key file path, and a pasted key wins over a
// path. A password is sent here; a key is only loaded and stored, and KeyChosen tells SignIn to
// offer it.
apperr::Result<AuthOutcome> Attempt::Password() {
  for (;;) {
    lastMethod_ = "password";
    Log(LogLevel::Info, "auth: trying password");
    auto answer = Asking(*budget_, [&] { return s_.Creds().Password(ctx_, target_); });
    if (!answer.ok()) return answer.error();
    PasswordAnswer a = std::move(answer).value();
    if (a.key.empty() && a.keyFile.empty()) {
      if (!ArmTimeout()) {
        Wipe(a.password);
        return Failed("ssh: sign-in");
      }
      int rc = ssh_userauth_password(ssh_, nullptr, a.password.c_str());
      // Wiped straight after the call, before the result code is looked at, so no outcome leaves
      // it behind.
      Wipe(a.password);
      return FromAuthCode(rc);
    }
    std::string label;
    apperr::Result<ssh_key> key = Error::Plain("no key");
    if (!a.key.empty()) {
      label = "the pasted key";
      key = ParseKey(a.key, "pasted key");
      Wipe(a.key);
    } else {
      label = "the key file " + a.keyFile;
      key = LoadKeyFile(a.keyFile);
    }
    Wipe(a.password);
    if (!key.ok()) {
      if (IsNoCredential(key.error())) {
        Log(LogLevel::Info, "auth: " + label + " skipped: " + key.error().Text());
        // A no-credential error while loading the key leads back to the password question instead
        // of failing the method.
        continue;
      }
      if (ctx_.Done()) return *ctx_.Err();
      return Error::New(apperr::kAuthFailed,
                        "We couldn't read " + label +
                            ". Paste a private key (not a .pub public key) or choose a private key "
                            "file, then try again.")
          .WithCause(key.error());
    }
    // chosenKey_ becomes the owner, since the key must outlive this call until SignIn offers it.
    // Stage 1 is what makes SignIn do so on its next pass.
    chosenKey_.reset(*key);
    chosenLabel_ = label;
    chosenStage_ = 1;
    Log(LogLevel::Info, "auth: user chose " + label);
    return AuthOutcome::KeyChosen;
  }
}

// Each ssh_userauth_kbdint call either starts the exchange or sends the answers set in the
// previous pass, so the loop runs until the server returns something other than SSH_AUTH_INFO.
apperr::Result<AuthOutcome> Attempt::KeyboardInteractive() {
  lastMethod_ = "keyboard-interactive";
  Log(LogLevel::Info, "auth: trying keyboard-interactive");
  for (;;) {
    if (!ArmTimeout()) return Failed("ssh: sign-in");
    int rc = ssh_userauth_kbdint(ssh_, nullptr, nullptr);
    if (rc != SSH_AUTH_INFO) return FromAuthCode(rc);
    int n = ssh_userauth_kbdint_getnprompts(ssh_);
    // Bounds the server-supplied count before it sizes the question lists; 64 prompts are
    // accepted, 65 are not.
    if (n < 0 || n > 64) return Failed("ssh: keyboard-interactive");
    if (n == 0) continue;  // nothing to ask: answer with no answers
    std::string name = ssh_userauth_kbdint_getname(ssh_) ? ssh_userauth_kbdint_getname(ssh_) : "";
    std::string instruction =
        ssh_userauth_kbdint_getinstruction(ssh_) ? ssh_userauth_kbdint_getinstruction(ssh_) : "";
    std::vector<std::string> questions;
    std::vector<bool> echo;
    for (int i = 0; i < n; ++i) {
      char e = 0;
      const char* q = ssh_userauth_kbdint_getprompt(ssh_, static_cast<unsigned>(i), &e);
      questions.emplace_back(q ? q : "");
      echo.push_back(e != 0);
    }
    auto answers = Asking(*budget_, [&] {
      return s_.Creds().KeyboardInteractive(ctx_, target_, name, instruction, questions, echo);
    });
    if (!answers.ok()) return answers.error();
    // The loop below indexes the answers by prompt number, so the counts must match exactly.
    if (answers->size() != questions.size()) return Error::Plain("keyboard-interactive: wrong number of answers");
    for (int i = 0; i < n; ++i) {
      ssh_userauth_kbdint_setanswer(ssh_, static_cast<unsigned>(i), (*answers)[static_cast<size_t>(i)].c_str());
      // libssh keeps its own copy of the answer, so ours can be wiped before the next request
      // sends it.
      Wipe((*answers)[static_cast<size_t>(i)]);
    }
  }
}

apperr::Status Attempt::SignIn() {
  // The methods, in the target's order: one public-key method for the first
  // of "agent" and "publickey".
  bool hasAgent = std::find(target_.methods.begin(), target_.methods.end(), "agent") != target_.methods.end();
  bool hasKeys = std::find(target_.methods.begin(), target_.methods.end(), "publickey") != target_.methods.end();
  std::vector<std::string> methods;
  // Drops unknown names and duplicates. For example, agent, password, publickey becomes publickey,
  // password with both flags set, so agent keys and key files are all tried in the first slot.
  for (const auto& m : target_.methods) {
    std::string name = (m == "agent") ? "publickey" : m;
    if (name != "publickey" && name != "password" && name != "keyboard-interactive") continue;
    if (std::find(methods.begin(), methods.end(), name) == methods.end()) methods.push_back(name);
  }

  if (!ArmTimeout()) return Failed("ssh: sign-in");
  // Besides signing in where no credential is required, this request makes the server name its
  // accepted methods, which ssh_userauth_list reads later.
  int rc = ssh_userauth_none(ssh_, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return Failed("ssh: handshake failed", kHandshakeFailed);
  std::vector<std::string> tried{"none"};
  std::optional<Error> lastErr;
  for (;;) {
    // The chosen key goes next when the password step handed over to it.
    if (chosenStage_ == 1) {
      // Stage 1 means waiting to be offered, 2 offered, 3 refused. Moving to 2 before the attempt
      // keeps a Partial result from offering the same key again; a refusal ends sign-in even if
      // other methods remain.
      chosenStage_ = 2;
      lastMethod_ = "publickey";
      Log(LogLevel::Info, "auth: offering key " + chosenLabel_ + " (" + KeyTypeName(chosenKey_.get()) + ")");
      auto r = OfferKey(chosenKey_.get());
      if (!r.ok()) return r.error();
      if (*r == AuthOutcome::Success) return {};
      if (*r == AuthOutcome::Partial) continue;
      chosenStage_ = 3;
    }
    if (chosenStage_ == 3) {
      return Error::New(apperr::kAuthFailed,
                        "The server didn't accept " + chosenLabel_ +
                            ". Check that its public key is in ~/.ssh/authorized_keys for " +
                            target_.user + " on the server, then try again.");
    }
    // Read again on each pass because the server can change the list after a partial success.
    int allowed = ssh_userauth_list(ssh_, nullptr);
    auto allows = [&](const std::string& m) {
      if (m == "publickey") return (allowed & SSH_AUTH_METHOD_PUBLICKEY) != 0;
      if (m == "password") return (allowed & SSH_AUTH_METHOD_PASSWORD) != 0;
      return (allowed & SSH_AUTH_METHOD_INTERACTIVE) != 0;
    };
    std::string next;
    for (const auto& m : methods)
      if (std::find(tried.begin(), tried.end(), m) == tried.end() && allows(m)) {
        next = m;
        break;
      }
    // An error left by the last method run explains more than the generic refusal, which would
    // read, for instance, "attempted methods [none publickey password]".
    if (next.empty()) {
      if (lastErr) return *lastErr;
      std::string list;
      for (const auto& t : tried) list += (list.empty() ? "" : " ") + t;
      return Error::Plain("ssh: sign-in refused: attempted methods [" + list +
                              "], no supported methods remain",
                          kSignInRefused);
    }
    // Recorded before the method runs, so whatever its outcome it is picked at most once and the
    // loop must end.
    tried.push_back(next);
    apperr::Result<AuthOutcome> r = AuthOutcome::Denied;
    if (next == "publickey") r = Publickey(hasAgent, hasKeys);
    else if (next == "password") r = Password();
    else r = KeyboardInteractive();
    // Checked before the result, so cancellation wins over any outcome, even Success.
    if (ctx_.Done()) return *ctx_.Err();
    if (!r.ok()) {
      // A record the user must see ends sign-in; other failures only fail the method.
      if (r.error().IsRecord() && r.error().code() == apperr::kAuthFailed) return r.error();
      if (!ssh_is_connected(ssh_)) return Failed("ssh: handshake failed", kHandshakeFailed);
      lastErr = r.error();
      continue;
    }
    if (*r == AuthOutcome::KeyChosen) continue;
    if (*r == AuthOutcome::Success) return {};
    if (*r == AuthOutcome::Partial) {
      // Two-step sign-in: the methods still allowed go on.
      lastErr.reset();
      continue;
    }
    // A plain refusal replaces an earlier method's error, so the final message won't blame a stale
    // one.
    lastErr.reset();
    if (!ssh_is_connected(ssh_)) return Failed("ssh: handshake failed", kHandshakeFailed);
  }
}

}  // namespace session
