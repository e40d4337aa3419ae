/*
 * Turns a tab-separated table of address ranges into a sorted vector without overlaps and answers
 * lookups in it by binary search. Load reads a file whole and hands the text to Parse, which gives
 * up the entire table at the first bad line. Find puts its argument through the same ParseAddress
 * as the table, so both sides compare as 16 bytes in network order. The finished table is handed
 * out as const.
 */
#include "server/networks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace server {

std::optional<NetworkTable::Address> NetworkTable::ParseAddress(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string s(text);
  Address a{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

Result<std::shared_ptr<const NetworkTable>> NetworkTable::Parse(std::string_view text) {
  auto table = std::make_shared<NetworkTable>();
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string_view> f;
    for (std::size_t at = 0;;) {
      auto tab = line.find('\t', at);
      // Without a further tab the count is npos and the field runs to the end of the line; a
      // trailing tab yields an empty last field.
      f.push_back(line.substr(at, tab == std::string_view::npos ? tab : tab - at));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    auto bad = [&](const char* why) {
      return Fail(500, "invalid_networks", "The networks table cannot be read.",
                  "line " + std::to_string(lineNo) + ": " + why);
    };
    if (f.size() < 2 || f.size() > 5) return bad("expected 2 to 5 tab-separated fields");
    auto first = ParseAddress(f[0]), last = ParseAddress(f[1]);
    if (!first || !last) return bad("not an address");
    if (*last < *first) return bad("the range ends before it starts");
    Range r{*first, *last, {}};
    if (f.size() > 2) r.network.Provider = std::string(f[2]);
    if (f.size() > 3) r.network.CountryCode = std::string(f[3]);
    if (f.size() > 4) r.network.Country = std::string(f[4]);
    table->ranges_.push_back(std::move(r));
  }
  auto& rs = table->ranges_;
  std::sort(rs.begin(), rs.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  // Once sorted by start, checking neighbours finds every overlap. Ranges that share a single
  // address are refused too, since last must be strictly below the next first.
  for (std::size_t i = 1; i < rs.size(); ++i)
    if (!(rs[i - 1].last < rs[i].first))
      return Fail(500, "invalid_networks", "The networks table cannot be read.", "overlapping ranges");
  return std::shared_ptr<const NetworkTable>(std::move(table));
}

Result<std::shared_ptr<const NetworkTable>> NetworkTable::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(500, "invalid_networks", "The networks table cannot be read.", "cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return Parse(ss.str());
}

std::optional<wire::Network> NetworkTable::Find(std::string_view address) const {
  auto a = ParseAddress(address);
  if (!a) return std::nullopt;
  // The last range starting at or before the address.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), *a,
                             [](const Address& x, const Range& r) { return x < r.first; });
  // The address lies before the first range, or the table is empty; stepping back from begin would
  // be invalid.
  if (it == ranges_.begin()) return std::nullopt;
  --it;
  if (*a > it->last) return std::nullopt;
  return it->network;
}

}  // namespace server
