/*
 * Judges a host's key against the known_hosts file and the keys accepted in memory, and edits that
 * file. The file is read afresh for each operation, under fileMu_, while accepted_ is guarded by
 * mu_. Check, HostKeyAlgorithms, List and Lines first pass through sanitizeLocked, so even these
 * reads can rewrite the file. Save appends a line; other edits build the full new text and swap it
 * in through a temporary file. The Changed callback runs after the locks are released.
 */
#include "hostkey/verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/text.h"
#include "base/write_atomic.h"

namespace hostkey {

namespace {

// A known_hosts file this large is not one the program wrote; refuse it
// rather than hold it in memory.
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;

// Stands in for the dialled address when the caller has none; only used to
// match when the host text is empty too.
constexpr const char* kPlaceholderRemote = "0.0.0.0:0";

constexpr const char* kNoFile = "no known_hosts file configured";

// Takes the error number as an argument because close or unlink may overwrite errno before the
// message is built.
apperr::Error SysError(const std::string& what, const std::string& path, int err) {
  return apperr::Error::Plain(what + " " + path + ": " + std::strerror(err));
}

apperr::Error ReadingError(apperr::Error cause) {
  return apperr::Error::Wrap("reading known_hosts", std::move(cause));
}

// "known_hosts" gives ".", "/known_hosts" gives "/", and "/a/known_hosts" gives "/a".
std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

apperr::Status MakeFolder(const std::string& path) {
  auto st = base::MakeDirs(FolderOf(path));
  if (!st) return apperr::Error::Wrap("creating folder", st.error());
  return {};
}

// A single write may take only part of the data, so the loop goes on with the rest and retries
// after a signal. On false, errno still describes the failure, and callers must read it before
// closing.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Splits at "\n" without keeping the line feeds; "a\n" gives "a" and "".
std::vector<std::string_view> SplitLines(std::string_view content) {
  // The pieces are views into content, which must stay alive and unmodified while they are used.
  // Empty content gives one empty piece.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t at = content.find('\n', start);
    if (at == std::string_view::npos) {
      lines.push_back(content.substr(start));
      return lines;
    }
    lines.push_back(content.substr(start, at - start));
    start = at + 1;
  }
}

// Undoes SplitLines exactly: "a\n" splits into "a" and "", which join to "a\n" again, so a final
// line feed survives.
std::string Join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// content without the 1-based lines listed (line feeds belong to their line).
std::string WithoutLines(std::string_view content, const std::set<int>& drop, size_t* dropped) {
  std::string out;
  *dropped = 0;
  // Numbers run as in SplitLines, so those from List and from Recorded fit. Dropping 2 from
  // "a\nb\nc" leaves "a\nc".
  int number = 0;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    end = end == std::string_view::npos ? content.size() : end + 1;
    if (drop.count(++number))
      ++*dropped;
    else
      out.append(content.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string NumberList(const std::set<int>& numbers) {
  std::string out = "[";
  for (int n : numbers) {
    if (out.size() > 1) out += ' ';
    out += std::to_string(n);
  }
  return out + "]";
}

}  // namespace

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::Known: return "known";
    case Verdict::Unknown: return "unknown";
    case Verdict::Changed: return "changed";
    case Verdict::Revoked: return "revoked";
  }
  return "unknown";
}

void to_json(base::Json& j, const KnownKey& k) {
  j = base::Json::object();
  j["type"] = k.Type;
  j["fingerprint"] = k.Fingerprint;
  j["line"] = k.Line;
}

void to_json(base::Json& j, const Result& r) {
  j = base::Json::object();
  j["verdict"] = VerdictName(r.Verdict);
  j["host"] = r.Host;
  j["keyType"] = r.KeyType;
  j["fingerprint"] = r.Fingerprint;
  base::SetIfNotEmpty(j, "known", r.Known);
}

void to_json(base::Json& j, const Entry& e) {
  j = base::Json::object();
  j["hosts"] = e.Hosts;
  j["hashed"] = e.Hashed;
  base::SetIfNotEmpty(j, "marker", e.Marker);
  j["keyType"] = e.KeyType;
  j["fingerprint"] = e.Fingerprint;
  j["line"] = e.Line;
}

// Matches on the text, as the error carries no code of its own. Wrapping it in another error makes
// this return false.
bool IsEntryChanged(const apperr::Error& err) {
  return err.kind() == apperr::Error::Kind::Plain && err.message() == kErrEntryChanged &&
         err.Unwrap() == nullptr;
}

Verifier::Verifier(Options opts) : opts_(std::move(opts)) {}

// Call this with neither lock held, so that a callback which calls back into the verifier does not
// block on itself.
void Verifier::changed() const {
  if (opts_.Changed) opts_.Changed();
}

// The caller holds fileMu_. An unset path or a missing file is a success with exists false, which
// is distinct from an empty file, where exists is true.
apperr::Status Verifier::readLocked(std::string* content, bool* exists) const {
  content->clear();
  *exists = false;
  if (opts_.File.empty()) return {};
  int fd = open(opts_.File.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return SysError("open", opts_.File, errno);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return SysError("stat", opts_.File, err);
  }
  if (st.st_size > kMaxFileBytes) {
    close(fd);
    return apperr::Error::Plain(opts_.File + ": file too large");
  }
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return SysError("read", opts_.File, err);
    }
    if (n == 0) break;
    // Checked again while reading, because the file may grow after fstat reported its size.
    if (content->size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFileBytes)) {
      close(fd);
      return apperr::Error::Plain(opts_.File + ": file too large");
    }
    content->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  *exists = true;
  return {};
}

// The caller holds fileMu_ and the folder must exist. The temporary file lies in the same folder
// because rename cannot cross file systems; other readers then see either the old content or the
// new, not a half-written mix.
apperr::Status Verifier::rewriteLocked(std::string_view content) const {
  std::string tmpl = FolderOf(opts_.File) + "/.known_hosts-XXXXXX";
  // mkostemp writes the chosen name over the X characters, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return SysError("create temporary file in", FolderOf(opts_.File), errno);
  std::string tmp(name.data());

  // err is evaluated before the call, so closing and unlinking cannot disturb it.
  auto fail = [&](const char* what, int err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return apperr::Status(SysError(what, tmp, err));
  };
  if (!WriteAll(fd, content)) return fail("write", errno);
  // Data must reach the disk before the rename; otherwise a crash could leave the real name on a
  // file with missing content.
  if (fsync(fd) != 0) return fail("sync", errno);
  int closed = close(fd);
  // Marks the descriptor as gone, so that fail does not close it a second time after a close or
  // rename error.
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (rename(tmp.c_str(), opts_.File.c_str()) != 0) return fail("rename", errno);
  return {};
}

apperr::Status Verifier::appendLocked(std::string_view line) const {
  // Opened for reading too, since the last byte is inspected below; O_APPEND puts the write at the
  // end wherever that is by then.
  int fd = open(opts_.File.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", opts_.File, errno);
  // A file whose last line lacks its line feed (edited by hand, or cut short)
  // would otherwise glue the new entry onto that line and spoil both.
  std::string text;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return SysError("stat", opts_.File, err);
  }
  if (st.st_size > 0) {
    char last = 0;
    if (pread(fd, &last, 1, st.st_size - 1) != 1) {
      int err = errno;
      close(fd);
      return SysError("read", opts_.File, err);
    }
    // The line feed travels in the same buffer as the entry: a file ending in "x" that gets "y\n"
    // becomes "x\ny\n".
    if (last != '\n') text += '\n';
  }
  text.append(line);
  if (!WriteAll(fd, text)) {
    int err = errno;
    close(fd);
    return SysError("write", opts_.File, err);
  }
  if (close(fd) != 0) return SysError("close", opts_.File, errno);
  return {};
}

// Drops entries that parse but are not concrete, such as one naming "a,b" or marked
// "@cert-authority", and returns true if the file was rewritten. The content handed back is then
// the cleaned text, so line numbers taken from it match the file on disk. The caller holds fileMu_
// and must call changed() after releasing it.
apperr::Result<bool> Verifier::sanitizeLocked(std::string* content, bool* exists) {
  if (auto st = readLocked(content, exists); !st) return st.error();
  if (!*exists) return false;
  std::vector<std::string_view> kept;
  bool dropped = false;
  for (auto line : SplitLines(*content)) {
    // Lines that do not parse stay untouched: checks report them until they
    // are mended by hand, and nothing of the user's is thrown away.
    if (IsBlankOrComment(line) || !ParseLine(line).ok() || IsConcreteLine(line))
      kept.push_back(line);
    else
      dropped = true;
  }
  if (!dropped) return false;
  // kept holds views into *content, so the new text is joined first and *content replaced only
  // after the rewrite succeeds.
  std::string cleaned = Join(kept);
  if (auto st = MakeFolder(opts_.File); !st) return st.error();
  if (auto st = rewriteLocked(cleaned); !st) return st.error();
  *content = std::move(cleaned);
  return true;
}

// The order of decisions matters: a revoked key ends the check, then a key in the file is known,
// then one accepted in memory, and only then is it changed or unknown. An unreadable file or a
// malformed line is an error, not a verdict.
apperr::Result<Result> Verifier::Check(std::string_view host, std::string_view remote,
                                       const sshkey::PublicKey& key) {
  Result r;
  r.Host = NormalizeHost(host);
  r.KeyType = key.Type();
  r.Fingerprint = key.Fingerprint();
  // An empty host is matched by the dialled address instead, while r.Host still reports the host
  // as given.
  std::string matchHost =
      host.empty() ? NormalizeHost(remote.empty() ? kPlaceholderRemote : remote) : r.Host;

  // Kept outside the lambda so that a rewrite is announced once the locks are gone, even if
  // parsing fails afterwards.
  bool rewrote = false;
  auto check = [&]() -> apperr::Status {
    base::MutexLock fileLock(fileMu_);
    std::string content;
    bool exists = false;
    auto sanitized = sanitizeLocked(&content, &exists);
    if (!sanitized.ok()) return ReadingError(sanitized.error());
    rewrote = *sanitized;

    KnownHostsFile::Answer answer;
    // Without a file the default answer stands, not known and with no keys, so only accepted keys
    // can make the host known.
    if (exists) {
      auto file = KnownHostsFile::Parse(content, opts_.File);
      if (!file.ok()) return ReadingError(file.error());
      answer = file->Check(matchHost, key);
    }
    switch (answer.outcome) {
      case KnownHostsFile::Outcome::Known:
        r.Verdict = Verdict::Known;
        return {};
      case KnownHostsFile::Outcome::Revoked:
        r.Verdict = Verdict::Revoked;
        break;
      case KnownHostsFile::Outcome::NotKnown:
        break;
    }
    for (const auto& k : answer.keys) r.Known.push_back({k.key.Type(), k.key.Fingerprint(), k.line});
    // Leaves before accepted_ is consulted, so AcceptOnce cannot override a revocation.
    if (answer.outcome == KnownHostsFile::Outcome::Revoked) return {};

    // The one place where both locks are held, fileMu_ first. Taking them in the opposite order
    // elsewhere could deadlock.
    base::MutexLock lock(mu_);
    bool accepted = false;
    if (auto it = accepted_.find(r.Host); it != accepted_.end())
      for (const auto& k : it->second) accepted = accepted || k == key;
    // Any recorded key counts, whatever its type: a host recorded with an RSA key that now
    // presents an Ed25519 key is Changed, not Unknown.
    r.Verdict = accepted ? Verdict::Known : answer.keys.empty() ? Verdict::Unknown : Verdict::Changed;
    return {};
  };
  apperr::Status st = check();
  if (rewrote) changed();
  if (!st) return st.error();
  return r;
}

// Held in memory only, until Clear or the end of the verifier. The map key is the normalised host,
// the same form Check looks up.
void Verifier::AcceptOnce(std::string_view host, const sshkey::PublicKey& key) {
  base::MutexLock lock(mu_);
  accepted_[NormalizeHost(host)].push_back(key);
}

// Adds a line without looking at those already there, so earlier keys for the host remain valid
// beside the new one; Replace is the call that removes them.
apperr::Status Verifier::Save(std::string_view host, const sshkey::PublicKey& key) {
  if (opts_.File.empty()) return apperr::Error::Plain(kNoFile);
  {
    base::MutexLock fileLock(fileMu_);
    if (auto st = MakeFolder(opts_.File); !st) return st;
    if (auto st = appendLocked(FormatLine(NormalizeHost(host), key) + "\n"); !st) return st;
  }
  changed();
  return {};
}

apperr::Status Verifier::Replace(std::string_view host, const sshkey::PublicKey& key) {
  if (opts_.File.empty()) return apperr::Error::Plain(kNoFile);
  std::string normalized = NormalizeHost(host);
  {
    base::MutexLock fileLock(fileMu_);
    std::string content;
    bool exists = false;
    if (auto st = readLocked(&content, &exists); !st) return st;
    if (auto st = MakeFolder(opts_.File); !st) return st;

    auto file = KnownHostsFile::Parse(content, opts_.File);
    // A line that does not parse stops the replacement before anything is written, so the file
    // stays as it was.
    if (!file.ok()) return ReadingError(file.error());
    std::set<int> recorded;
    // Recorded covers unmarked lines only, so "@revoked" lines survive a replacement.
    for (const auto& k : file->Recorded(normalized)) recorded.insert(k.line);
    size_t dropped = 0;
    std::string next = WithoutLines(content, recorded, &dropped);
    // The last kept line may lack its line feed; without this the new entry would be glued onto
    // it.
    if (!next.empty() && next.back() != '\n') next += '\n';
    next += FormatLine(normalized, key) + "\n";
    if (auto st = rewriteLocked(next); !st) return st;
  }
  changed();
  return {};
}

// Lists the key types on record for a host, from the file first and then from memory, as algorithm
// names to ask the server for. A host never seen gives an empty list.
apperr::Result<std::vector<std::string>> Verifier::HostKeyAlgorithms(std::string_view host) {
  std::string normalized = NormalizeHost(host);
  std::vector<std::string> types;
  bool rewrote = false;
  auto recorded = [&]() -> apperr::Status {
    base::MutexLock fileLock(fileMu_);
    std::string content;
    bool exists = false;
    auto sanitized = sanitizeLocked(&content, &exists);
    if (!sanitized.ok()) return ReadingError(sanitized.error());
    rewrote = *sanitized;
    if (!exists) return {};
    auto file = KnownHostsFile::Parse(content, opts_.File);
    if (!file.ok()) return ReadingError(file.error());
    for (const auto& k : file->Recorded(normalized)) types.push_back(k.key.Type());
    return {};
  };
  apperr::Status st = recorded();
  if (rewrote) changed();
  if (!st) return st.error();
  {
    base::MutexLock lock(mu_);
    if (auto it = accepted_.find(normalized); it != accepted_.end())
      for (const auto& k : it->second) types.push_back(k.Type());
  }

  // Servers that hold an RSA key sign with SHA-2 when asked to; offering
  // only "ssh-rsa" would force SHA-1 or fail against modern servers.
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Keeps the first occurrence and its position: types ssh-rsa, ssh-ed25519, ssh-rsa become
  // rsa-sha2-512, rsa-sha2-256, ssh-rsa, ssh-ed25519.
  auto add = [&](const std::string& name) {
    if (seen.insert(name).second) out.push_back(name);
  };
  for (const auto& t : types) {
    if (t == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else if (t == "ssh-rsa-cert-v01@openssh.com") {
      add("rsa-sha2-512-cert-v01@openssh.com");
      add("rsa-sha2-256-cert-v01@openssh.com");
    }
    add(t);
  }
  return out;
}

// Shared by List and Lines, which work on the returned copy without holding the lock, so the file
// may change again before their results are used.
apperr::Status Verifier::readSanitized(std::string* content, bool* exists) {
  bool rewrote = false;
  apperr::Status st;
  {
    base::MutexLock fileLock(fileMu_);
    auto sanitized = sanitizeLocked(content, exists);
    if (sanitized.ok())
      rewrote = *sanitized;
    else
      st = ReadingError(sanitized.error());
  }
  // Announced only once the file lock is released.
  if (rewrote) changed();
  return st;
}

apperr::Result<std::vector<Entry>> Verifier::List() {
  std::string content;
  bool exists = false;
  if (auto st = readSanitized(&content, &exists); !st) return st.error();

  std::vector<Entry> entries;
  if (!exists) return entries;
  int number = 0;
  for (auto text : SplitLines(content)) {
    // Counted before any line is skipped, so blank, comment and malformed lines still take a
    // number and Line is the true position in the file.
    ++number;
    if (IsBlankOrComment(text)) continue;
    auto line = ParseLine(text);
    if (!line.ok()) continue;
    Entry e;
    e.Hosts = line->hosts;
    // Hashed names start with "|", as in "|1|salt|hash"; one such name marks the entry as hashed.
    for (const auto& h : e.Hosts) e.Hashed = e.Hashed || (!h.empty() && h.front() == '|');
    if (line->marker == Marker::Revoked) e.Marker = "revoked";
    if (line->marker == Marker::CertAuthority) e.Marker = "cert-authority";
    e.KeyType = line->key.Type();
    e.Fingerprint = line->key.Fingerprint();
    e.Line = number;
    entries.push_back(std::move(e));
  }
  return entries;
}

apperr::Status Verifier::Remove(int line, std::string_view fingerprint) {
  {
    base::MutexLock fileLock(fileMu_);
    std::string content;
    bool exists = false;
    // Reads without sanitizing, since dropping other lines here would shift the numbers the caller
    // holds.
    if (auto st = readLocked(&content, &exists); !st) return st;
    if (!exists) return apperr::Error::Plain(kErrEntryChanged);
    auto lines = SplitLines(content);
    bool holds = false;
    // Guards the index below: zero, negative and too large numbers all end as a changed entry.
    if (line >= 1 && static_cast<size_t>(line) <= lines.size()) {
      auto text = lines[static_cast<size_t>(line) - 1];
      auto entry = ParseLine(text);
      holds = entry.ok() && entry->key.Fingerprint() == fingerprint;
    }
    if (!holds) return apperr::Error::Plain(kErrEntryChanged);

    std::set<int> drop{line};
    size_t dropped = 0;
    std::string next = WithoutLines(content, drop, &dropped);
    if (dropped == 0)
      return apperr::Error::Plain(opts_.File + ": lines " + NumberList(drop) + " not found");
    if (auto st = rewriteLocked(next); !st) return st;
  }
  changed();
  return {};
}

// A file already missing is no error. If unlinking fails for another reason, the accepted keys are
// kept and no change is announced.
apperr::Status Verifier::Clear() {
  {
    base::MutexLock fileLock(fileMu_);
    if (!opts_.File.empty() && unlink(opts_.File.c_str()) != 0 && errno != ENOENT)
      return SysError("remove", opts_.File, errno);
  }
  {
    base::MutexLock lock(mu_);
    accepted_.clear();
  }
  changed();
  return {};
}

apperr::Result<std::vector<std::string>> Verifier::Lines() {
  std::string content;
  bool exists = false;
  if (auto st = readSanitized(&content, &exists); !st) return st.error();

  std::vector<std::string> out;
  if (!exists) return out;
  for (auto text : SplitLines(content)) {
    auto trimmed = base::text::Trim(text, base::text::kAsciiSpace);
    if (IsConcreteLine(trimmed)) out.emplace_back(trimmed);
  }
  return out;
}

// Applies removals, then additions, and returns whether the file was rewritten. It does not call
// changed(), so the caller learns of the change from the result alone. A line given in both lists
// is dropped and then appended again at the end.
apperr::Result<bool> Verifier::Merge(const std::vector<std::string>& add,
                                     const std::vector<std::string>& remove) {
  if (opts_.File.empty()) return apperr::Error::Plain(kNoFile);
  base::MutexLock fileLock(fileMu_);
  std::string content;
  bool exists = false;
  if (auto st = readLocked(&content, &exists); !st) return st.error();

  // std::less<> lets the sets be searched with a string_view without building a string for each
  // lookup.
  std::set<std::string, std::less<>> removeSet;
  for (const auto& line : remove)
    removeSet.emplace(base::text::Trim(line, base::text::kAsciiSpace));

  // Trailing line feeds are set aside so additions do not land after blank lines. This alone does
  // not set modified, so it causes no rewrite by itself.
  std::string_view body = content;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::vector<std::string_view> lines;
  std::set<std::string, std::less<>> present;
  bool modified = false;
  if (!body.empty()) {
    for (auto line : SplitLines(body)) {
      auto trimmed = base::text::Trim(line, base::text::kAsciiSpace);
      bool concrete = IsConcreteLine(trimmed);
      // Two kinds go: concrete lines the caller asked to remove, and valid entries that are not
      // concrete, as in sanitizeLocked. Comments and malformed lines stay.
      bool drop = (concrete && removeSet.count(trimmed) > 0) ||
                  (!concrete && !IsBlankOrComment(trimmed) && ParseLine(trimmed).ok());
      if (drop) {
        modified = true;
        continue;
      }
      // The line is kept with its original spacing, while present holds the trimmed form that
      // additions are compared with.
      lines.push_back(line);
      present.emplace(trimmed);
    }
  }
  std::vector<std::string> appended;
  for (const auto& line : add) {
    auto trimmed = base::text::Trim(line, base::text::kAsciiSpace);
    // Input that is not a concrete line is skipped without an error, as are lines already in the
    // file or repeated within add.
    if (!IsConcreteLine(trimmed) || present.count(trimmed) > 0) continue;
    present.emplace(trimmed);
    appended.emplace_back(trimmed);
    modified = true;
  }
  // Merging the same additions again ends here, without touching the file.
  if (!modified) return false;

  // lines now points into appended as well as content, so neither may change until Join has copied
  // the text.
  for (const auto& line : appended) lines.push_back(line);
  std::string next = Join(lines);
  // If every line was removed the file is left empty rather than deleted.
  if (!next.empty()) next += '\n';
  if (auto st = MakeFolder(opts_.File); !st) return st.error();
  if (auto st = rewriteLocked(next); !st) return st.error();
  return true;
}

}  // namespace hostkey
