// What the profile and snippet stores share about their data file: it is
// plain JSON, or — once a local cache key is supplied — one secret-key
// envelope of that JSON. A sealed file whose key has not been supplied is
// "withheld": the store serves nothing and refuses every change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/log.h"
#include "e2ee/bytes.h"

namespace secretstore {

// The texts that differ between the stores that keep a sealed file.
struct SealedFileSpec {
  std::string label;        // associated data of the envelope, e.g. "shellwick/profiles/v1"
  std::string prefix;       // error prefix, e.g. "profiles"
  std::string saveFailed;   // user message of a failed write
  std::string unlockFirst;  // user message of a change refused while withheld
};

// True when bytes look like a sealed file: at least 42 bytes, format 1 and
// kind 1 or 2. Nothing else marks a sealed file.
bool LooksSealed(std::string_view bytes);

// A store's data file, plain or sealed, held by the store as a member.
// Thread rule: it has no lock of its own. The store that holds it guards
// it with the store's lock and keeps that lock across each write, so the
// file and the store's data never disagree.
class SealedFile {
 public:
  // Parses plain file text and takes it as the store's data; must leave
  // the data untouched when it fails. Called with the store's lock held.
  using AdoptFn = std::function<apperr::Status(std::string_view text)>;

  SealedFile(std::string path, SealedFileSpec spec, std::shared_ptr<base::Logger> log);
  ~SealedFile();
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;

  // Reads the file once at open. A missing file adopts nothing (returns
  // false); a sealed file makes the store withheld; anything else goes to
  // adopt. Other read failures are returned.
  apperr::Result<bool> Load(const AdoptFn& adopt);

  // Takes the 32-byte local cache key. A withheld file is opened with it
  // first and its text goes to adopt (still withheld during that call); a
  // key that does not open it changes nothing. Every write from now on is
  // sealed; the store rewrites its data right after.
  apperr::Status TakeKey(std::string_view key, const AdoptFn& adopt);
  // Forgets the key. A sealed file that was never opened is first kept
  // beside the data file, never destroyed. The store then writes its data,
  // plain.
  apperr::Status DropKey();

  // Seals text when a key is present and replaces the file atomically. The
  // store swaps in its new data only when this succeeds.
  apperr::Status Write(const std::string& text);

  bool Withheld() const { return withheld_; }
  bool HasKey() const { return !key_.empty(); }
  const std::string& Path() const { return path_; }
  // The permission_denied record a change gets while withheld.
  apperr::Error WithheldError() const;
  base::Logger& Log() const { return *log_; }

 private:
  apperr::Status keepUnopened();

  std::string path_;
  SealedFileSpec spec_;
  std::shared_ptr<base::Logger> log_;
  e2ee::SecretBytes key_;  // empty when no key was supplied
  bool withheld_ = false;
  e2ee::Bytes sealed_;  // verbatim copy of the file while withheld
};

// What the local cache key's lifecycle needs of a store that keeps a
// sealed file. Each call takes the store's own lock.
class Sealable {
 public:
  virtual ~Sealable() = default;
  // Supplies the key: opens a withheld file, and from now on every write is
  // sealed. Rewrites the file at once under the key.
  virtual apperr::Status Protect(std::string_view key) = 0;
  // Forgets the key and rewrites the file in plain form.
  virtual apperr::Status Release() = 0;
  virtual bool Withheld() const = 0;
};

}  // namespace secretstore
