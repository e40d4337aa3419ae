// Feeds arbitrary bodies and queries to every endpoint of the sync server,
// signed in as an account that owns a shared vault, against a fresh
// in-memory database. Whatever the input, the answer is a client error or
// success, never a server failure, and every body is JSON the client can
// read (or empty with 204).
//
// Input: byte 0 picks the endpoint, byte 1 bit 0 sends the token, then the
// query up to the first newline (for GET), then the body.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "server/db.h"
#include "server/events.h"
#include "server/mailer.h"
#include "server/service.h"
#include "wire/records.h"

namespace {

struct LastMail : server::Mailer {
  std::string body;
  server::Status Send(const server::Mail& m) override {
    body = m.body;
    return {};
  }
};

struct Endpoint {
  const char* method;
  const char* path;  // vault "V" is shared, "P" personal; "U" is the signed-up user
};
const Endpoint kEndpoints[] = {
    {"POST", "/v1/auth/code"}, {"POST", "/v1/auth/code/verify"}, {"POST", "/v1/auth/challenge"},
    {"POST", "/v1/auth/unlock"}, {"POST", "/v1/auth/register"}, {"POST", "/v1/auth/logout"},
    {"POST", "/v1/auth/passphrase/recover"}, {"POST", "/v1/auth/reset/code"}, {"POST", "/v1/auth/reset"},
    {"GET", "/v1/account"}, {"POST", "/v1/account/passphrase"}, {"POST", "/v1/account/email/request"},
    {"POST", "/v1/account/email/verify-current"}, {"POST", "/v1/account/email/resend"},
    {"POST", "/v1/account/email/confirm"}, {"GET", "/v1/account/sessions"},
    {"DELETE", "/v1/account/sessions/x"}, {"POST", "/v1/account/sessions/revoke-others"},
    {"POST", "/v1/account/delete/code"}, {"POST", "/v1/account/delete"}, {"GET", "/v1/users/lookup"},
    {"POST", "/v1/networks"}, {"GET", "/v1/account/items"}, {"POST", "/v1/account/items"},
    {"GET", "/v1/vaults"}, {"GET", "/v1/vaults/V"}, {"POST", "/v1/vaults"}, {"PATCH", "/v1/vaults/V"},
    {"DELETE", "/v1/vaults/V"}, {"POST", "/v1/vaults/V/accept"}, {"POST", "/v1/vaults/V/rekey"},
    {"POST", "/v1/vaults/V/rotate"}, {"GET", "/v1/vaults/V/members"}, {"POST", "/v1/vaults/V/members"},
    {"PATCH", "/v1/vaults/V/members/U"}, {"DELETE", "/v1/vaults/V/members/U"},
    {"GET", "/v1/vaults/V/items"}, {"POST", "/v1/vaults/V/items"}, {"POST", "/v1/vaults/P/items"},
};

void check(const server::Response& r) {
  if (r.status >= 500 || r.status < 200) __builtin_trap();
  if (r.status == 204) {
    if (!r.body.empty()) __builtin_trap();
    return;
  }
  auto j = wire::Json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) __builtin_trap();
  if (r.status >= 400 && !wire::DecodeErrorBody(r.body).Body.Code.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto db = server::OpenSQLite(":memory:");
  if (!db) __builtin_trap();
  LastMail mail;
  server::Hub hub;
  server::Service svc(**db, mail, hub);

  // A signed-up account with a shared vault.
  auto ok = [](const server::Response& r) {
    if (r.status >= 300) __builtin_trap();
    return r;
  };
  ok(svc.Handle({"POST", "/v1/auth/code", "", "", R"({"email":"f@example.com"})", ""}));
  std::smatch m;
  if (!std::regex_search(mail.body, m, std::regex("code is ([A-Z0-9]{6})"))) __builtin_trap();
  auto ticket = wire::Json::parse(ok(svc.Handle({"POST", "/v1/auth/code/verify", "", "",
                                                 R"({"email":"f@example.com","code":")" + m[1].str() + "\"}", ""}))
                                      .body)["ticket"]
                    .get<std::string>();
  std::string reg = R"({"ticket":")" + ticket + R"(","authKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
                    R"("authVerifier":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
                    R"("kdf":{"algorithm":"argon2id","time":2,"memoryKiB":19456,"threads":1,"salt":"AAAAAAAAAAAAAAAAAAAAAA=="},)"
                    R"("keys":{"encryptedUserKey":"AQ==","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","encryptedPrivateKey":"AQ=="},)"
                    R"("personalVault":{"id":"P","encryptedData":"AQ==","encryptedKey":"AQ=="},"device":"fuzz"})";
  auto auth = wire::Json::parse(ok(svc.Handle({"POST", "/v1/auth/register", "", "", reg, ""})).body);
  std::string token = auth["session"]["token"], user = auth["account"]["id"];
  ok(svc.Handle({"POST", "/v1/vaults", "", token, R"({"id":"V","encryptedData":"AQ==","encryptedKey":"AQ=="})", ""}));

  const Endpoint& e = kEndpoints[data[0] % (sizeof kEndpoints / sizeof kEndpoints[0])];
  std::string path = e.path;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == 'U' && path[i - 1] == '/') path.replace(i, 1, user);
  }
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2), query;
  if (std::string(e.method) == "GET") {
    auto nl = rest.find('\n');
    query = rest.substr(0, nl);
    rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
  }
  check(svc.Handle({e.method, path, query, (data[1] & 1) ? token : "", rest, "127.0.0.1"}));
  return 0;
}
