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

}  // namespace server
