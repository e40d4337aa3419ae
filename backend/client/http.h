// The HTTPS layer under the client, on libcurl. Private to the module.
//
// One Http is shared by a Client and all its copies: it owns the libcurl
// share object through which every request reuses TLS sessions and DNS
// answers, a small pool of handles that keep their connection to the server
// open for the next request, and the extra certificate authority from
// SHELLWICK_SYNC_CA, added to the system's ones on every TLS connection.
//
// Each transfer runs in a multi handle so that cancelling the caller's
// context wakes it at once (curl_multi_wakeup) instead of at the next
// progress tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/context.h"

namespace client {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PATCH", "DELETE"
  std::string url;
  std::string token;         // bearer; none when empty
  const std::string* body = nullptr;  // JSON; none when null
  std::string accept;        // Accept header; none when empty
  bool stream = false;       // no overall time limit (the event stream)
};

// Receives the body as it arrives, once the status is known. Returning
// false stops the transfer; Perform then reports success with the status,
// and the sink remembers why it stopped.
using BodySink = std::function<bool(long status, std::string_view chunk)>;

class Http {
 public:
  // Ordinary requests end after this long in all.
  static constexpr std::chrono::seconds kRequestTimeout{60};

  // Reads the extra CA file (PEM) when caFile is not empty.
  static apperr::Result<std::shared_ptr<Http>> Make(const std::string& caFile);
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Sends the request and feeds the body to sink. The status code, or a
  // transport failure (kTransportCode), Canceled or DeadlineExceeded when
  // ctx ends first.
  apperr::Result<long> Perform(const base::Context& ctx, const HttpRequest& req,
                               const BodySink& sink);

  struct Shared;  // libcurl share object, its locks, the CA certificates

 private:
  Http() = default;
  std::unique_ptr<Shared> shared_;
};

// Whether url is https, or http on a loopback address; the error says why
// not. Only the scheme and the host are looked at.
apperr::Status CheckServerURL(const std::string& url);

// Escaping for paths and query strings.
std::string EscapeSegment(std::string_view s);

}  // namespace client
