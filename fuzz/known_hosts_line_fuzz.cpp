// Feeds arbitrary text to the known_hosts line parser and host matcher. The
// first line of the input is a known_hosts line, the second a host address
// to match against it. Nothing may crash, hang or throw, and what parses
// must survive being written out and read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "hostkey/known_hosts.h"

namespace {

// Names the broken rule before stopping; the traps would otherwise merge.
#define REQUIRE(ok)                                                   \
  do {                                                                \
    if (!(ok)) {                                                      \
      std::fprintf(stderr, "known_hosts fuzz: failed: %s\n", #ok);   \
      __builtin_trap();                                               \
    }                                                                 \
  } while (0)

std::string JoinHosts(const hostkey::KnownHostsLine& line) {
  std::string out;
  for (size_t i = 0; i < line.hosts.size(); ++i) out += (i > 0 ? "," : "") + line.hosts[i];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view text = input.substr(0, nl);
  std::string_view address = nl == std::string_view::npos ? "example.org:22" : input.substr(nl + 1);

  std::string host = hostkey::NormalizeHost(address);
  REQUIRE(hostkey::NormalizeHost(host) == host);

  auto line = hostkey::ParseLine(text);
  bool concrete = hostkey::IsConcreteLine(text);
  REQUIRE(!concrete || line.ok());
  if (line.ok()) {
    REQUIRE(!line->hosts.empty() && !line->key.Empty());
    // The same entry written out again reads back the same.
    std::string marker = line->marker == hostkey::Marker::Revoked         ? "@revoked "
                         : line->marker == hostkey::Marker::CertAuthority ? "@cert-authority "
                                                                          : "";
    auto again = hostkey::ParseLine(marker + JoinHosts(*line) + " " + line->key.Text());
    REQUIRE(again.ok() && again->key == line->key && again->hosts == line->hosts &&
            again->marker == line->marker);
    REQUIRE(!line->key.Fingerprint().empty());
    (void)hostkey::LineMatchesHost(*line, host);
    (void)hostkey::MatchPatternList(host, line->hosts);
  }

  auto file = hostkey::KnownHostsFile::Parse(input, "fuzz");
  if (file.ok() && line.ok()) {
    auto answer = file->Check(host, line->key);
    for (const auto& k : answer.keys) REQUIRE(k.line >= 1);
    (void)file->Recorded(host);
  }
  return 0;
}
