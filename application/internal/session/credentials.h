// The questions a connection attempt may need to ask the user.
#pragma once

#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "hostkey/verifier.h"
#include "session/target.h"

namespace session {

struct PasswordAnswer {
  std::string password;
  std::string keyFile;  // a private key file chosen instead of a password
  std::string key;      // a private key pasted instead of a password
};

enum class HostKeyDecision { Reject = 0, Once = 1, Store = 2 };

// The fixed error for "a source of keys or secrets had nothing to give".
apperr::Error NoCredential();
bool IsNoCredential(const apperr::Error& err);

// Every call gets the session context, cancelled when the session is
// disconnected; an answer that never comes ends with the context's error.
class Credentials {
 public:
  virtual ~Credentials() = default;
  virtual apperr::Result<std::string> Username(const base::Context& ctx, const Target& t) = 0;
  virtual apperr::Result<PasswordAnswer> Password(const base::Context& ctx, const Target& t) = 0;
  // Passphrase bytes; NoCredential() when the user gave none.
  virtual apperr::Result<std::string> Passphrase(const base::Context& ctx,
                                                 const std::string& label) = 0;
  virtual apperr::Result<std::vector<std::string>> KeyboardInteractive(
      const base::Context& ctx, const Target& t, const std::string& name,
      const std::string& instruction, const std::vector<std::string>& questions,
      const std::vector<bool>& echo) = 0;
  virtual apperr::Result<HostKeyDecision> UnknownHostKey(const base::Context& ctx, const Target& t,
                                                         const hostkey::Result& key) = 0;
  virtual apperr::Result<HostKeyDecision> ChangedHostKey(const base::Context& ctx, const Target& t,
                                                         const hostkey::Result& key) = 0;
};

}  // namespace session
