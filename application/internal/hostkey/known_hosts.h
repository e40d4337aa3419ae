// The OpenSSH known_hosts format: parsing one line, matching a host against
// its host field (plain names, "[host]:port", hashed names, patterns), the
// host form lines are written in, and a whole file read for checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "sshkey/public_key.h"

namespace hostkey {

// Longest line read; longer lines are rejected rather than buffered.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

enum class Marker { None, Revoked, CertAuthority };

// One entry line: "[@marker] hosts keytype base64 [comment]".
struct KnownHostsLine {
  Marker marker = Marker::None;
  // Host names exactly as written. A hashed field ("|1|salt|hash") is one name.
  std::vector<std::string> hosts;
  sshkey::PublicKey key;
  std::string comment;
};

// Blank lines and lines whose first non-blank character is "#".
bool IsBlankOrComment(std::string_view line);
// Parses an entry; blank and comment lines are not entries and fail too.
apperr::Result<KnownHostsLine> ParseLine(std::string_view line);

// "host:port" as the session dials it, in the form lines are written and
// compared in: the lower-cased host alone for port 22 ("[host]" for an IPv6
// address), "[host]:port" for any other port.
std::string NormalizeHost(std::string_view address);

// One pattern with "*" (any run of characters) and "?" (one character),
// compared without regard to ASCII case.
bool MatchPattern(std::string_view text, std::string_view pattern);
// A pattern list as in a host field: 1 when a pattern matches and no negated
// ("!") one does, -1 when a negated pattern matches, 0 otherwise.
int MatchPatternList(std::string_view host, const std::vector<std::string>& patterns);
// "|1|" Base64(salt) "|" Base64(HMAC-SHA1(salt, host)).
std::string HashHostName(std::string_view host, std::string_view salt);
// Whether a host (already normalised) is named by an entry's host field.
bool LineMatchesHost(const KnownHostsLine& line, std::string_view host);

// A host name that names exactly one host: no patterns or lists, a
// well-formed hashed name, "[host]:port" with a valid port, or a plain name
// without ":" unless it is an IPv6 address.
bool IsConcreteHost(std::string_view name);
// A line the program writes, lists and exchanges: one entry with a key, no
// marker or "@revoked", exactly one concrete host.
bool IsConcreteLine(std::string_view line);

// The line the program writes for a host: "host type base64" (no comment).
std::string FormatLine(std::string_view normalizedHost, const sshkey::PublicKey& key);

// A key recorded in the file and the 1-based line it is on.
struct RecordedKey {
  sshkey::PublicKey key;
  int line = 0;
};

// A whole file, read for checking keys. Any line that is neither blank, a
// comment nor a valid entry makes reading fail, naming the line.
class KnownHostsFile {
 public:
  static apperr::Result<KnownHostsFile> Parse(std::string_view content, std::string_view name);

  enum class Outcome { Known, Revoked, NotKnown };
  struct Answer {
    Outcome outcome = Outcome::NotKnown;
    // Revoked: the revoking line. Not known: every line recorded for the
    // host, in file order (empty for a host never seen).
    std::vector<RecordedKey> keys;
  };
  // A key listed in a revoked line is revoked for every host; otherwise the
  // first line for the host that holds the key makes it known.
  Answer Check(std::string_view host, const sshkey::PublicKey& key) const;
  // The keys of the (unmarked) lines recorded for a host, in file order.
  std::vector<RecordedKey> Recorded(std::string_view host) const;

 private:
  struct Numbered {
    KnownHostsLine entry;
    int line;
  };
  std::vector<Numbered> entries_;
};

}  // namespace hostkey
