// The sync server's endpoints, independent of HTTP: a request in (method,
// path, query, bearer token, body), a status and JSON body out. Every
// request runs in one database transaction; the events and mails it causes
// go out after that transaction has committed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/db.h"
#include "server/events.h"
#include "server/mailer.h"
#include "server/networks.h"

namespace server {

// Defaults are generous; a deployment may lower or raise them.
struct Limits {
  int64_t ownedVaults = 200;           // per account, the personal vault included
  int64_t itemsPerVault = 20000;       // live items; tombstones do not count
  int64_t vaultBytes = 64ll << 20;     // data and names of a vault's live items
  int64_t membersPerVault = 32;        // members other than the owner, invitations included
  int64_t invitesPerAccount = 24;      // pending invitations an account may hold
  int64_t snippets = 2000;             // live account items
  int64_t snippetBytes = 2ll << 20;    // their data and names
  int64_t itemBytes = 64 << 10;        // one item's data
  int64_t changesPerPush = 400;
  int64_t pageDefault = 500, pageMax = 1000;
  int64_t lookupsPerHour = 50;
  int64_t codeMailsPerHour = 10;
  int64_t attempts = 5;                // wrong codes per code, bad proofs per ticket
  int64_t failuresPerHour = 10;        // wrong auth keys or change ids per account
  std::chrono::seconds codeCooldown{30};
  std::chrono::seconds codeTTL{600};
  std::chrono::seconds ticketTTL{1800};
  std::chrono::seconds challengeTTL{120};
  std::chrono::hours sessionTTL{24 * 90};  // from the last use
};

struct Request {
  std::string method;
  std::string path;   // percent-encoded, without the query
  std::string query;  // after "?", percent-encoded
  std::string bearer;  // token from "Authorization: Bearer …"
  std::string body;
  std::string ip;      // the client's address, shown in its session list
};

struct Response {
  int status = 200;
  std::string body;  // JSON; empty with 204
};

using Clock = std::function<wire::Time()>;

class Service {
 public:
  Service(Db& db, Mailer& mailer, Hub& hub, Limits limits = {}, Clock clock = {});

  // The address table /v1/networks and the session list answer from; set
  // before serving. Without one every address is unknown.
  void SetNetworks(std::shared_ptr<const NetworkTable> table) { networks_ = std::move(table); }

  Response Handle(const Request& r);

  // Opens an event stream for a bearer token: the caller and the "hello"
  // event, or the error answer (401 for a dead session).
  struct StreamCaller {
    std::string accountId, sessionId;
    wire::Event hello;
  };
  Result<StreamCaller> OpenStream(const std::string& bearer);
  static Response ErrorResponse(const ApiError& e);

 private:
  Db& db_;
  Mailer& mailer_;
  Hub& hub_;
  Limits limits_;
  Clock clock_;
  std::shared_ptr<const NetworkTable> networks_;
};

}  // namespace server
