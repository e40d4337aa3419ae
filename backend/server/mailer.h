// Where the codes the server sends by e-mail go. The default writes each
// message to a file in an outbox folder, for one-machine setups and tests;
// a deployment configures SMTP.
#pragma once

#include <memory>
#include <string>

#include "server/result.h"

namespace server {

struct Mail {
  std::string to;
  std::string subject;
  std::string body;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Called after the transaction that made the code has committed, never
  // while a lock is held.
  virtual Status Send(const Mail& m) = 0;
};

// One file per message under dir (mode 0600, in a 0700 folder), named so
// that they sort by time. The log gets the file's name, not the code.
std::unique_ptr<Mailer> NewOutboxMailer(std::string dir);

struct SmtpOptions {
  std::string url;   // smtps://host:465, or smtp://host:587 (STARTTLS required off loopback)
  std::string user;  // empty: no login
  std::string password;
  std::string from;  // the sender address
};
// Sends through an SMTP server with libcurl on a thread of its own, so a
// slow mail server never holds up a request: Send queues and returns.
// Failures are logged (without the message text, which holds the code).
std::unique_ptr<Mailer> NewSmtpMailer(SmtpOptions o);

}  // namespace server
