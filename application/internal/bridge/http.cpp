/*
 * Reads and edits a response's headers, kept as an ordered list of pairs: reading and setting act
 * on the first matching name, deleting on every match.
 */
#include "bridge/http.h"

#include <algorithm>
#include <strings.h>

namespace bridge {

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

// Replacing keeps the position and spelling already there: setting "content-type" over
// "Content-Type" changes only the value.
void HttpResponse::SetHeader(const std::string& name, std::string value) {
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

void HttpResponse::DeleteHeader(const std::string& name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) {
                                 return strcasecmp(h.first.c_str(), name.c_str()) == 0;
                               }),
                headers.end());
}

}  // namespace bridge
