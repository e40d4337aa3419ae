/*
 * Builds the page's security policy as text and applies it to asset responses, once as a header
 * and once as a meta tag written into HTML documents. The policy string is made first, CSPMetaTag
 * wraps it, and CSPMiddleware takes both and keeps them for each later request. The development
 * server's port, parsed from a URL, widens the policy and the list of page origins; port 0 keeps
 * both at their normal values.
 */
#include "app/csp.h"

#include <algorithm>
#include <cctype>

namespace app {

std::string ContentSecurityPolicy(const std::string& socketOrigin, int devServerPort) {
  std::string port = std::to_string(devServerPort);
  bool dev = devServerPort != 0;
  std::string connect = "connect-src 'self'";
  if (!socketOrigin.empty()) connect += " " + socketOrigin;
  if (dev) connect += " ws://127.0.0.1:" + port + " ws://localhost:" + port;
  const std::string directives[] = {
      "default-src 'self'",
      std::string("script-src ") + (dev ? "'self' 'unsafe-inline'" : "'self'"),
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data:",
      "font-src 'self' data:",
      connect,
      "object-src 'none'",
      "base-uri 'none'",
      "form-action 'none'",
      "frame-ancestors 'none'",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::vector<std::string> WebviewOrigins(int devServerPort) {
  std::vector<std::string> out{kPageOrigin};
  if (devServerPort != 0) out.push_back(std::string(kPageOrigin) + ":" + std::to_string(devServerPort));
  return out;
}

std::string CSPMetaTag(const std::string& policy) {
  std::string escaped;
  // Escaping in one pass keeps the ampersand of an entity just written from being escaped again.
  for (char c : policy) {
    if (c == '"') escaped += "&quot;";
    else if (c == '&') escaped += "&amp;";
    else escaped += c;
  }
  return "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escaped + "\">";
}

std::string InsertMetaTag(std::string_view body, const std::string& tag) {
  // Only this copy is lowered. Lowering byte by byte keeps the length, so a position found here is
  // valid in body too.
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto pos = lower.find("<head>");
  if (pos == std::string::npos) return tag + std::string(body);
  // Steps over the six characters of the tag just found, so the insertion lands after it.
  pos += 6;
  return std::string(body.substr(0, pos)) + tag + std::string(body.substr(pos));
}

namespace {
bool IsDocumentRequest(const std::string& path) {
  // The size test must come first: for a path shorter than five characters the subtraction would
  // wrap around.
  return path.empty() || path == "/" ||
         (path.size() >= 5 && path.compare(path.size() - 5, 5, ".html") == 0);
}
}  // namespace

bridge::AssetHandler CSPMiddleware(std::string policy, std::string metaTag,
                                   bridge::AssetHandler next) {
  return [policy = std::move(policy), metaTag = std::move(metaTag), next = std::move(next)](
             const bridge::HttpRequest& req, bridge::HttpResponse& res) {
    // The wrapped handler runs first, because the steps below read the headers and body it fills
    // in.
    next(req, res);
    res.SetHeader("Content-Security-Policy", policy);
    if (!IsDocumentRequest(req.path)) return;
    // Only the start is compared, so "text/html; charset=utf-8" also counts as HTML.
    if (res.Header("Content-Type").rfind("text/html", 0) != 0) return;
    bool head = req.method == "HEAD";
    if (!head) {
      res.body = InsertMetaTag(res.body, metaTag);
      res.SetHeader("Content-Length", std::to_string(res.body.size()));
    } else if (auto len = res.Header("Content-Length"); !len.empty()) {
      // A HEAD answer has no body to measure, so the tag's size is added to the announced length:
      // 1000 with a 300-byte tag becomes 1300, as the matching GET would report.
      res.SetHeader("Content-Length", std::to_string(std::stoull(len) + metaTag.size()));
    }
  };
}

int DevServerPort(const char* url) {
  if (!url || !*url) return 0;
  std::string_view u(url);
  auto scheme = u.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return 0;
  for (char c : u.substr(0, scheme))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  std::string_view rest = u.substr(scheme + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information, whose own colon could be taken for the port's: "user:pw@host:5173"
  // becomes "host:5173".
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  std::string_view port;
  // A bracketed IPv6 host has colons inside, so only one directly after the bracket starts a port:
  // "[::1]:5173" gives 5173.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return 0;
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
  }
  // Five digits give at most 99999, so the sum below can't overflow an int; the range check
  // follows at the end.
  if (port.empty() || port.size() > 5) return 0;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : 0;
}

std::string StartRoute(const char* route) {
  if (!route || !*route) return "/";
  std::string_view r(route);
  // Removes one "#" at most, so "#/a" and "/a" both give "/#/a".
  if (r.front() == '#') r.remove_prefix(1);
  return "/#" + std::string(r);
}

}  // namespace app
