// Who runs the network an address is in, from a table of address ranges the
// operator gives the server (--networks). The server never asks anyone else
// about a client's addresses; without a table every address is unknown.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/result.h"

namespace server {

class NetworkTable {
 public:
  // Reads a tab-separated file, one range a line:
  //   FIRST<TAB>LAST<TAB>PROVIDER<TAB>COUNTRY-CODE<TAB>COUNTRY
  // with IPv4 or IPv6 addresses; "#" starts a comment line, and the last
  // three fields may be empty. Overlapping ranges are refused.
  static Result<std::shared_ptr<const NetworkTable>> Load(const std::string& path);
  static Result<std::shared_ptr<const NetworkTable>> Parse(std::string_view text);

  // The network holding an address, or nothing when it is in no range or
  // is not an address.
  std::optional<wire::Network> Find(std::string_view address) const;
  std::size_t size() const { return ranges_.size(); }

 private:
  using Address = std::array<uint8_t, 16>;  // IPv4 as ::ffff:a.b.c.d
  struct Range {
    Address first, last;
    wire::Network network;
  };
  static std::optional<Address> ParseAddress(std::string_view text);
  std::vector<Range> ranges_;  // sorted by first, disjoint
};

}  // namespace server
