/*
 * Sends HTTP requests through libcurl and passes body chunks to the caller's sink as they arrive.
 * Perform borrows a handle pair from the pool in Http::Shared, drives the transfer on the calling
 * thread until it ends or the context is done, then gives the pair back. The pairs share DNS
 * answers and TLS sessions under the locks in Shared, so they must be gone before it is.
 * CheckServerURL and EscapeSegment need no Http object.
 */
#include "client/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "client/error.h"

namespace client {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

apperr::Error TransportError(std::string text) {
  return apperr::Error::Plain("client: " + std::move(text), kTransportCode);
}

// A multi handle with one easy handle. Kept between requests, so the
// multi's connection cache keeps the connection to the server open for the
// next request (libcurl does not support sharing one connection cache
// between threads; each pooled pair is used by one thread at a time).
struct Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Lets a stop callback wake a transfer's poll after the transfer may have
// ended: the callback can still run after its registration is dropped.
struct Waker {
  base::Mutex mu;
  CURLM* multi GUARDED_BY(mu) = nullptr;
};

struct Transfer {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  // Set when the sink ended the transfer, so Perform can tell that from a real write error.
  long status = 0;
  bool stopped = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t n = size * count;
  // The headers are in before the first body byte, so the status is known here; it is read once
  // and kept for later chunks.
  if (t->status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  if (!(*t->sink)(t->status, std::string_view(data, n))) {
    t->stopped = true;
    return 0;  // any other count than n ends the transfer
  }
  return n;
}

// The path without the query, for messages (the user lookup carries an
// e-mail address in its query).
std::string PathOf(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return "/";
  return url.substr(slash, url.find('?', slash) - slash);
}

}  // namespace

struct Http::Shared {
  CURLSH* share = nullptr;
  // One lock per kind of shared data (DNS answers, TLS sessions).
  std::array<base::Mutex, CURL_LOCK_DATA_LAST> locks;
  std::vector<X509*> cas;  // the extra authorities, added on every TLS connection

  base::Mutex mu;
  std::vector<std::unique_ptr<Handle>> idle GUARDED_BY(mu);
  static constexpr std::size_t kMaxIdle = 4;

  // The idle handles go first because libcurl refuses to clean up a share that an easy handle
  // still uses.
  ~Shared() {
    {
      base::MutexLock lk(mu);
      idle.clear();
    }
    if (share) curl_share_cleanup(share);
    for (X509* c : cas) X509_free(c);
  }

  std::unique_ptr<Handle> Take() {
    {
      base::MutexLock lk(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return std::make_unique<Handle>();
  }
  void Give(std::unique_ptr<Handle> h) {
    base::MutexLock lk(mu);
    // When four pairs are already idle, this one is destroyed on return and its open connection
    // closes with it.
    if (idle.size() < kMaxIdle) idle.push_back(std::move(h));
  }
};

namespace {

// The kind of data picks the mutex, and the access mode is ignored, so readers exclude each other
// too. The lock is released in a different callback, which the static analysis cannot follow.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* p) NO_THREAD_SAFETY_ANALYSIS {
  static_cast<Http::Shared*>(p)->locks[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* p) NO_THREAD_SAFETY_ANALYSIS {
  static_cast<Http::Shared*>(p)->locks[data].unlock();
}

// Runs after libcurl has loaded the system's authorities into the context.
CURLcode AddAuthorities(CURL*, void* sslctx, void* p) {
  auto* shared = static_cast<Http::Shared*>(p);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  // The store takes its own reference, so Shared keeps owning the certificates and can add them
  // again for the next connection.
  for (X509* c : shared->cas) X509_STORE_add_cert(store, c);  // a duplicate is harmless
  // Leftover entries in OpenSSL's per-thread error queue could be mistaken for a failure of the
  // connection being set up.
  ERR_clear_error();
  return CURLE_OK;
}

// Returns every certificate read before the first failed read, which at the end of the file is the
// normal way out. The caller owns them and must free each one.
apperr::Result<std::vector<X509*>> ReadAuthorities(const std::string& file) {
  auto fail = [&](const char* what) {
    return apperr::Error::Plain("client: the certificate authority file " + file + " " + what,
                                kTransportCode);
  };
  FILE* f = std::fopen(file.c_str(), "re");
  if (!f) return fail("cannot be read");
  std::vector<X509*> certs;
  while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.push_back(c);
  std::fclose(f);
  ERR_clear_error();
  if (certs.empty()) return fail("holds no PEM certificate");
  return certs;
}

}  // namespace

apperr::Result<std::shared_ptr<Http>> Http::Make(const std::string& caFile) {
  GlobalInit();
  std::shared_ptr<Http> http(new Http());
  http->shared_ = std::make_unique<Shared>();
  auto* s = http->shared_.get();
  if (!caFile.empty()) {
    auto cas = ReadAuthorities(caFile);
    if (!cas) return cas.error();
    // From here the destructor of Shared frees the certificates, also when the share setup below
    // fails.
    s->cas = std::move(*cas);
  }
  s->share = curl_share_init();
  if (!s->share) return TransportError("libcurl share setup failed");
  curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return http;
}

Http::~Http() = default;

apperr::Result<long> Http::Perform(const base::Context& ctx, const HttpRequest& req,
                                   const BodySink& sink) {
  if (auto err = ctx.Err()) return *err;
  auto handle = shared_->Take();
  if (!handle->multi || !handle->easy) return TransportError("libcurl setup failed");
  CURL* easy = handle->easy;
  // Drops the previous request's options, among them its token header and pointers into a stack
  // frame that is gone. The open connection stays, since it lives in the multi handle.
  curl_easy_reset(easy);

  struct curl_slist* headers = nullptr;
  auto add = [&](const std::string& h) { headers = curl_slist_append(headers, h.c_str()); };
  if (req.body) add("Content-Type: application/json");
  if (!req.token.empty()) add("Authorization: Bearer " + req.token);
  if (!req.accept.empty()) add("Accept: " + req.accept);
  add("Expect:");  // no 100-continue round trip for larger bodies

  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t{easy, &sink};
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // A stream may stay open indefinitely, so only the connect time-out applies to it.
  if (!req.stream)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kRequestTimeout).count()));
  if (!shared_->cas.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddAuthorities);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, shared_.get());
    // The store is changed per connection; a store cached across handles
    // would be shared with connections made without the callback.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // A POST without a body still sets an empty one; otherwise libcurl would try to read the body
  // from standard input. The data is not copied, so req.body must stay unchanged until the
  // transfer is over. The explicit size lets it hold zero bytes.
  if (req.body || req.method == "POST") {
    const char* data = req.body ? req.body->data() : "";
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body ? req.body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
  }

  auto waker = std::make_shared<Waker>();
  {
    base::MutexLock lk(waker->mu);
    waker->multi = handle->multi;
  }
  // The callback owns a share of the waker, so it can run late, even after Perform has returned.
  auto stop = ctx.OnDone([waker] {
    base::MutexLock lk(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  curl_multi_add_handle(handle->multi, easy);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(handle->multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(handle->multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    // Checked after the finished messages are read, so a transfer that completes just as the
    // context ends still counts as completed.
    if (finished || ctx.Done()) break;
    // Sleeps until there is socket activity, a wakeup from the stop callback or one second has
    // passed, so the loop looks at the context again even without a wakeup.
    curl_multi_poll(handle->multi, nullptr, 0, 1000, nullptr);
  }
  stop.Reset();
  {
    // Must come before the pair is given back: a late callback then finds null instead of waking a
    // handle that another request uses or that was destroyed.
    base::MutexLock lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(handle->multi, easy);
  curl_slist_free_all(headers);
  // An answer without a body never reaches OnBody, so its status is fetched here, while the handle
  // is still ours.
  if (t.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.status);
  shared_->Give(std::move(handle));

  if (!finished) {
    if (auto err = ctx.Err()) return *err;
    return TransportError(req.method + " " + PathOf(req.url) + ": libcurl failed");
  }
  // A sink that stops the transfer makes libcurl report a write error, yet for the caller this is
  // a normal end with a status. Any HTTP status counts as success here, 500 included.
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && t.stopped)) return t.status;
  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(result);
  return TransportError(req.method + " " + PathOf(req.url) + ": " + why);
}

apperr::Status CheckServerURL(const std::string& url) {
  auto fail = [&](std::string why) {
    return apperr::Error::Plain("client: sync server address " + why, kTransportCode);
  };
  GlobalInit();
  CURLU* u = curl_url();
  if (!u) return fail("cannot be parsed");
  std::string scheme, host;
  char* part = nullptr;
  // With no flags set, libcurl does not guess a missing scheme, so a bare host name is refused as
  // not a URL.
  bool parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  if (parsed && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = part;
    curl_free(part);
  }
  if (parsed && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (!parsed || host.empty()) return fail("\"" + url + "\" is not a URL");
  if (scheme == "https") return {};
  if (scheme != "http") return fail("must start with https://");
  // Plain HTTP only where nobody else can listen in: loopback addresses.
  if (host == "localhost" || host == "[::1]") return {};
  in_addr v4{};
  // After ntohl the first octet is the top byte, so the shift by 24 leaves 127 for the whole
  // loopback block.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return {};
  return fail("must use https:// unless it is a loopback address");
}

std::string EscapeSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char is undefined for isalnum and would index before
  // the hex table. For "a/b" the slash is 0x2F, high half 2 and low half 15, giving "a%2Fb", which
  // stays one path segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace client
