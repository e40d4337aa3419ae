// A small HTTP request/response pair for the asset handler, so the page's
// files and their security policy are served the same way by the native
// web view (custom URI scheme) and by browser mode (loopback HTTP).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bridge {

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // URL path, without query or fragment
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header names compare without regard to case.
  std::string Header(const std::string& name) const;
  void SetHeader(const std::string& name, std::string value);
  void DeleteHeader(const std::string& name);
};

using AssetHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

}  // namespace bridge
