// The program's own list of trusted host keys: the known_hosts file in the
// data folder, plus keys the user accepted for this run only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "hostkey/known_hosts.h"
#include "sshkey/public_key.h"

namespace hostkey {

enum class Verdict { Known, Unknown, Changed, Revoked };
// "known", "unknown", "changed", "revoked".
const char* VerdictName(Verdict v);

// A key recorded in the file that matters for a check.
struct KnownKey {
  std::string Type;
  std::string Fingerprint;
  int Line = 0;  // 1-based line in the file
};
void to_json(base::Json& j, const KnownKey& k);

// The answer to a check, as the connection code and the page see it.
struct Result {
  hostkey::Verdict Verdict = hostkey::Verdict::Unknown;
  std::string Host;  // known_hosts form
  std::string KeyType;
  std::string Fingerprint;
  std::vector<KnownKey> Known;
};
void to_json(base::Json& j, const Result& r);

// One listed line of the file.
struct Entry {
  std::vector<std::string> Hosts;  // as written, hashed names included
  bool Hashed = false;
  std::string Marker;  // "revoked" or empty
  std::string KeyType;
  std::string Fingerprint;
  int Line = 0;  // 1-based physical line, blank and comment lines counted
};
void to_json(base::Json& j, const Entry& e);

// Text of the error Remove returns when the line no longer holds the key.
inline constexpr const char* kErrEntryChanged = "known_hosts changed";
bool IsEntryChanged(const apperr::Error& err);

class Verifier {
 public:
  struct Options {
    std::string File;                // empty: nothing is ever known or saved
    std::function<void()> Changed;   // after every change of the file; may be empty
  };

  explicit Verifier(Options opts);

  // Whether key is what host ("host:port") should present. remote is the
  // dialled network address and may be empty; it is used only when host is.
  apperr::Result<Result> Check(std::string_view host, std::string_view remote,
                               const sshkey::PublicKey& key);
  // Trusts key for host until the program exits or Clear runs; never written.
  void AcceptOnce(std::string_view host, const sshkey::PublicKey& key);
  // Appends a line for host and key.
  apperr::Status Save(std::string_view host, const sshkey::PublicKey& key);
  // Replaces every line for host with one line for key, at the end.
  apperr::Status Replace(std::string_view host, const sshkey::PublicKey& key);
  // Host key algorithms to offer for host, recorded and accepted types first;
  // empty when nothing is known about host.
  apperr::Result<std::vector<std::string>> HostKeyAlgorithms(std::string_view host);

  apperr::Result<std::vector<Entry>> List();
  // Removes the line only when it still holds the key with that fingerprint.
  apperr::Status Remove(int line, std::string_view fingerprint);
  // Deletes the file and forgets the keys accepted for this run.
  apperr::Status Clear();

  // The concrete lines of the file, trimmed, in file order.
  apperr::Result<std::vector<std::string>> Lines();
  // Drops the remove lines and appends the add lines that are missing;
  // returns whether the file changed. Never calls Changed.
  apperr::Result<bool> Merge(const std::vector<std::string>& add,
                             const std::vector<std::string>& remove);

 private:
  // Drops lines the program would never write (patterns, host lists,
  // certificate authorities); returns whether the file was rewritten.
  // content receives the file as it is afterwards, exists whether it is there.
  apperr::Result<bool> sanitizeLocked(std::string* content, bool* exists) REQUIRES(fileMu_);
  apperr::Status readLocked(std::string* content, bool* exists) const REQUIRES(fileMu_);
  // Sanitises and reads the file under the file lock, then announces a rewrite.
  apperr::Status readSanitized(std::string* content, bool* exists) EXCLUDES(fileMu_);
  apperr::Status rewriteLocked(std::string_view content) const REQUIRES(fileMu_);
  apperr::Status appendLocked(std::string_view line) const REQUIRES(fileMu_);
  void changed() const;

  const Options opts_;
  base::Mutex mu_;  // guards accepted_
  std::map<std::string, std::vector<sshkey::PublicKey>> accepted_ GUARDED_BY(mu_);
  base::Mutex fileMu_;  // serialises every read-modify-write of the file
};

}  // namespace hostkey
