// Saved commands ("snippets") that the page types into terminals. Kept in
// memory behind one lock and written whole to snippets.json after every
// change, plain or sealed under the local cache key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "secretstore/sealed_file.h"

namespace snippet {

struct Snippet {
  std::string id;
  std::string name;      // one line, at most 100 characters
  std::string contents;  // lines joined by line feeds, at most 32,768 bytes
  int64_t updatedAt = 0;  // milliseconds since the Unix epoch

  bool operator==(const Snippet&) const = default;
};
void to_json(base::Json& j, const Snippet& s);
void from_json(const base::Json& j, Snippet& s);

// Save request from the page; an empty id makes a new snippet.
struct Input {
  std::string id;
  std::string name;
  std::string contents;
};
void from_json(const base::Json& j, Input& in);

inline constexpr int kFileVersion = 1;
inline constexpr std::size_t kMaxNameChars = 100;
inline constexpr std::size_t kMaxContentsBytes = 32768;

class Store : public secretstore::Sealable {
 public:
  using Clock = std::function<int64_t()>;

  // Reads path: a missing file gives an empty store, a sealed one a
  // withheld store. A file that does not parse or is too new is an error.
  static apperr::Result<std::unique_ptr<Store>> Open(std::string path,
                                                     std::shared_ptr<base::Logger> log = nullptr,
                                                     Clock now = base::NowMillis);

  // Sorted by name in lower case, then exact name bytes, then id.
  std::vector<Snippet> List() const;
  apperr::Result<Snippet> Get(const std::string& id) const;
  apperr::Result<Snippet> Save(const Input& input);
  apperr::Status Delete(const std::string& id);
  // Replaces the list with what fn makes of a copy (used by sync). fn runs
  // under the store's lock and must not call back into the store.
  apperr::Status Update(const std::function<void(std::vector<Snippet>&)>& fn);

  // The local cache key (secretstore::Sealable).
  apperr::Status Protect(std::string_view key) override;
  apperr::Status Release() override;
  bool Withheld() const override;
  bool HasKey() const;

 private:
  Store(std::string path, std::shared_ptr<base::Logger> log, Clock now);

  // Takes plain file text as the list (SealedFile::AdoptFn).
  apperr::Status adoptLocked(std::string_view text) REQUIRES(mu_);
  apperr::Status persistLocked(std::vector<Snippet> data) REQUIRES(mu_);

  // Guards data_ and file_; held across every write of the file.
  mutable base::Mutex mu_;
  secretstore::SealedFile file_ GUARDED_BY(mu_);
  Clock now_;
  std::vector<Snippet> data_ GUARDED_BY(mu_);  // in the order added
};

// Reads the plain file text; errors name path as "snippets: <path>: …".
apperr::Result<std::vector<Snippet>> ParseFile(std::string_view text, const std::string& path);

// Encodes the file record: {"version":1,"snippets":[...]}, two-space indent,
// final line feed.
std::string EncodeFile(const std::vector<Snippet>& snippets);

}  // namespace snippet
