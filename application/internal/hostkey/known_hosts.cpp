/*
 * Reads known_hosts text and answers which keys it records for a host. KnownHostsFile::Parse gives
 * each line to ParseLine and keeps the entries with their line numbers, and Check and Recorded go
 * through those entries with LineMatchesHost. A host must have gone through NormalizeHost first,
 * because names are compared as they are written in the file. IsConcreteLine is a narrower test
 * than ParseLine: it accepts only lines for a single, fully named host. All of it works on text in
 * memory, and no file is opened here.
 */
#include "hostkey/known_hosts.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "base/text.h"
#include "sshkey/base64.h"

namespace hostkey {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Changes only ASCII letters and ignores the locale, so other bytes compare as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

apperr::Error LineError(std::string text) { return apperr::Error::Plain(std::move(text)); }

// Takes the next blank-separated field off the front of rest.
std::string_view NextField(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !IsSpace(rest[j])) ++j;
  // Empty when only blanks were left, which is how ParseLine notices a missing field.
  std::string_view field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}

// Keeps empty parts, so n separators give n + 1 parts: "|1|salt|hash" gives "", "1", "salt" and
// "hash", the four that SplitHashedName counts on.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Salt and hash of a "|1|salt|hash" name, decoded; false when malformed.
bool SplitHashedName(std::string_view name, std::string* salt, std::string* hash) {
  auto parts = Split(name, '|');
  return parts.size() == 4 && parts[0].empty() && parts[1] == "1" && !parts[2].empty() &&
         !parts[3].empty() && sshkey::Base64Decode(parts[2], salt) &&
         sshkey::Base64Decode(parts[3], hash) &&
         !salt->empty() && !hash->empty();
}

bool IsIPv6(std::string_view s) {
  // INET6_ADDRSTRLEN includes the ending NUL, so a text of that size is already too long.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET6, std::string(s).c_str(), buf) == 1;
}

bool ContainsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

bool ValidPort(std::string_view port) {
  // At most five digits keeps the value at 99999 or less, so the sum can't overflow before the
  // range is tested.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Splits "host:port" or "[host]:port" as a dialled address is written;
// false when the text has no port or too many colons to be one.
bool SplitHostPort(std::string_view address, std::string_view* host, std::string_view* port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return false;
    *host = address.substr(1, close - 1);
    *port = address.substr(close + 2);
    return port->find_first_of("[]:") == std::string_view::npos;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  // "::1" is cut at its last colon into ":" and "1". The colon left in the host shows that it was
  // an address without a port.
  return !ContainsAny(*host, ":[]") && !ContainsAny(*port, "[]");
}

}  // namespace

bool IsBlankOrComment(std::string_view line) {
  line = base::text::Trim(line, base::text::kAsciiSpace);
  return line.empty() || line.front() == '#';
}

apperr::Result<KnownHostsLine> ParseLine(std::string_view line) {
  // Tested before trimming, so blanks count towards the limit.
  if (line.size() > kMaxLineBytes) return LineError("line too long");
  std::string_view rest = base::text::Trim(line, base::text::kAsciiSpace);
  if (rest.empty() || rest.front() == '#') return LineError("not an entry");

  KnownHostsLine out;
  std::string_view field = NextField(rest);
  if (field.front() == '@') {
    if (field == "@revoked")
      out.marker = Marker::Revoked;
    else if (field == "@cert-authority")
      out.marker = Marker::CertAuthority;
    else
      return LineError("unknown marker");
    // After a marker the host field is the next one.
    field = NextField(rest);
    if (field.empty()) return LineError("missing host field");
  }
  std::string_view type = NextField(rest);
  std::string_view data = NextField(rest);
  if (type.empty() || data.empty()) return LineError("missing key");

  if (field.front() == '|') {
    // A hashed field names one host; OpenSSH never mixes it into a list.
    std::string salt, hash;
    if (!SplitHashedName(field, &salt, &hash)) return LineError("malformed hashed host name");
    out.hosts.emplace_back(field);
  } else {
    for (auto name : Split(field, ',')) out.hosts.emplace_back(name);
  }

  auto key = sshkey::PublicKey::FromFields(type, data);
  if (!key.ok()) return std::move(key).error();
  out.key = std::move(*key);
  // Whatever follows the key is the comment, with the blanks inside it kept.
  out.comment = std::string(base::text::Trim(rest, base::text::kAsciiSpace));
  return out;
}

std::string NormalizeHost(std::string_view address) {
  std::string_view host, port;
  if (!SplitHostPort(address, &host, &port)) {
    // A failed split may have set host and port already, so both are set anew.
    host = address;
    port = "22";
  }
  std::string lower = ToLower(host);
  if (port != "22") return "[" + lower + "]:" + std::string(port);
  // "[::1]:22" arrives here as "::1" and gets its brackets back; an address dialled as "[::1]"
  // still has them.
  if (lower.find(':') != std::string::npos && lower.front() != '[') return "[" + lower + "]";
  return lower;
}

bool MatchPattern(std::string_view text, std::string_view pattern) {
  // Greedy match that backtracks only to the last "*": linear in practice
  // and never recursive, whatever the pattern.
  size_t t = 0, p = 0;
  // star is the place of the last "*" in the pattern, and mark is where the text after its share
  // begins.
  size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == Lower(text[t]))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the "*" take one more character and tries again behind it. For "abcbd" and "a*b?",
      // the first "b" leaves "bd" over, so the "*" grows to "bc" and the second "b" fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Gives 1 for a match, 0 for none and -1 when a negated pattern matches. The negated one wins
// wherever it stands in the list.
int MatchPatternList(std::string_view host, const std::vector<std::string>& patterns) {
  int got = 0;
  for (const auto& entry : patterns) {
    std::string_view pattern = entry;
    bool negated = !pattern.empty() && pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    if (!MatchPattern(host, pattern)) continue;
    if (negated) return -1;
    got = 1;
  }
  return got;
}

// The hash is HMAC-SHA1 of the host with the salt as key. Case is not folded here, so
// LineMatchesHost lowers the name first.
std::string HashHostName(std::string_view host, std::string_view salt) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
       reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac, &len);
  return "|1|" + sshkey::Base64Encode(salt) + "|" +
         sshkey::Base64Encode(std::string_view(reinterpret_cast<char*>(mac), len));
}

bool LineMatchesHost(const KnownHostsLine& line, std::string_view host) {
  if (line.hosts.size() == 1 && !line.hosts[0].empty() && line.hosts[0].front() == '|') {
    std::string salt, hash;
    if (!SplitHashedName(line.hosts[0], &salt, &hash)) return false;
    std::string expected = HashHostName(ToLower(host), salt);
    std::string expectedSalt, expectedHash;
    // Compares the decoded bytes, after hashing the host with the salt from the line itself.
    return SplitHashedName(expected, &expectedSalt, &expectedHash) && expectedHash == hash;
  }
  // A negated match gives -1 and so counts as no match.
  return MatchPatternList(host, line.hosts) == 1;
}

bool IsConcreteHost(std::string_view name) {
  if (name.empty() || ContainsAny(name, "*?!, \t")) return false;
  if (name.front() == '|') {
    auto parts = Split(name, '|');
    // Checks the shape only; in IsConcreteLine, ParseLine has already decoded both parts.
    return parts.size() == 4 && parts[0].empty() && parts[1] == "1" && !parts[2].empty() &&
           !parts[3].empty();
  }
  if (name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view host = name.substr(1, close - 1);
    if (host.empty() || ContainsAny(host, "*?![]")) return false;
    // "[address]" alone is how an IPv6 address on port 22 is written.
    if (close + 1 == name.size()) return IsIPv6(host);
    return name[close + 1] == ':' && ValidPort(name.substr(close + 2));
  }
  // A colon outside brackets is allowed only in an IPv6 address, so "host:22" is refused.
  return name.find(':') == std::string_view::npos || IsIPv6(name);
}

bool IsConcreteLine(std::string_view line) {
  line = base::text::Trim(line, base::text::kAsciiSpace);
  if (line.empty() || line.front() == '#') return false;
  auto entry = ParseLine(line);
  if (!entry.ok() || entry->marker == Marker::CertAuthority) return false;
  return entry->hosts.size() == 1 && IsConcreteHost(entry->hosts[0]);
}

std::string FormatLine(std::string_view normalizedHost, const sshkey::PublicKey& key) {
  // No line feed is added; that is left to the caller.
  return std::string(normalizedHost) + " " + key.Text();
}

apperr::Result<KnownHostsFile> KnownHostsFile::Parse(std::string_view content,
                                                     std::string_view name) {
  KnownHostsFile file;
  int number = 0;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view text = content.substr(start, end - start);
    start = end + 1;
    // Blank lines and comments are counted too, so the numbers agree with an editor's.
    ++number;
    if (IsBlankOrComment(text)) continue;
    auto entry = ParseLine(text);
    // A single bad line fails the whole file, and the error carries its name and line number.
    if (!entry.ok())
      return apperr::Error::Plain(std::string(name) + ":" + std::to_string(number) + ": " +
                                  entry.error().Text());
    file.entries_.push_back({std::move(*entry), number});
  }
  return file;
}

KnownHostsFile::Answer KnownHostsFile::Check(std::string_view host,
                                             const sshkey::PublicKey& key) const {
  // Revoked keys come first and for any host, so a line that records the same key as good can't
  // hide the revocation.
  for (const auto& e : entries_) {
    if (e.entry.marker == Marker::Revoked && e.entry.key == key)
      return {Outcome::Revoked, {{e.entry.key, e.line}}};
  }
  Answer answer;
  for (const auto& e : entries_) {
    if (e.entry.marker != Marker::None || !LineMatchesHost(e.entry, host)) continue;
    if (e.entry.key == key) return {Outcome::Known, {{e.entry.key, e.line}}};
    // Kept in case no line holds the offered key; a later match returns only its own line and
    // drops these.
    answer.keys.push_back({e.entry.key, e.line});
  }
  return answer;
}

std::vector<RecordedKey> KnownHostsFile::Recorded(std::string_view host) const {
  std::vector<RecordedKey> out;
  for (const auto& e : entries_) {
    // Revoked and certificate authority lines record no key of the host itself, so they are passed
    // over.
    if (e.entry.marker == Marker::None && LineMatchesHost(e.entry, host))
      out.push_back({e.entry.key, e.line});
  }
  return out;
}

}  // namespace hostkey
