// Credentials for tests and benchmarks that sign in with a key file against
// a test sshd: the server's unknown host key is accepted once (unless the
// caller has it on record and wants any question to fail), every other
// question is answered "cancelled".
#pragma once

#include "session/credentials.h"
#include "session/target.h"

namespace testsupport {

class TrustingCreds : public session::Credentials {
  apperr::Error No() { return apperr::Error::New(apperr::kCanceled, apperr::kCanceledMessage); }
  const bool trustUnknownHostKey_;

 public:
  explicit TrustingCreds(bool trustUnknownHostKey = true) : trustUnknownHostKey_(trustUnknownHostKey) {}
  apperr::Result<std::string> Username(const base::Context&, const session::Target&) override { return No(); }
  apperr::Result<session::PasswordAnswer> Password(const base::Context&, const session::Target&) override {
    return No();
  }
  apperr::Result<std::string> Passphrase(const base::Context&, const std::string&) override { return No(); }
  apperr::Result<std::vector<std::string>> KeyboardInteractive(const base::Context&, const session::Target&,
                                                               const std::string&, const std::string&,
                                                               const std::vector<std::string>&,
                                                               const std::vector<bool>&) override {
    return No();
  }
  apperr::Result<session::HostKeyDecision> UnknownHostKey(const base::Context&, const session::Target&,
                                                          const hostkey::Result&) override {
    if (!trustUnknownHostKey_) return No();
    return session::HostKeyDecision::Once;
  }
  apperr::Result<session::HostKeyDecision> ChangedHostKey(const base::Context&, const session::Target&,
                                                          const hostkey::Result&) override {
    return No();
  }
};

}  // namespace testsupport
