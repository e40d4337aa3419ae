// What the profile and snippet stores share about their data file: it is
// plain JSON, or — once a local cache key is supplied — one secret-key
// envelope of that JSON. A sealed file whose key has not been supplied is
// "withheld": the store serves nothing and refuses every change.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/log.h"
#include "e2ee/bytes.h"

namespace secretstore {

// The texts that differ between the stores built on this core.
struct SealedFileSpec {
  std::string label;        // associated data of the envelope, e.g. "shellwick/profiles/v1"
  std::string prefix;       // error prefix, e.g. "profiles"
  std::string saveFailed;   // user message of a failed write
  std::string unlockFirst;  // user message of a change refused while withheld
};

// True when bytes look like a sealed file: at least 42 bytes, format 1 and
// kind 1 or 2. Nothing else marks a sealed file.
bool LooksSealed(std::string_view bytes);

class SealedStore {
 public:
  virtual ~SealedStore();
  SealedStore(const SealedStore&) = delete;
  SealedStore& operator=(const SealedStore&) = delete;

  // Supplies the 32-byte local cache key: opens a withheld file, and from
  // now on every write is sealed. Rewrites the file at once under the key.
  apperr::Status Protect(std::string_view key);
  // Forgets the key and rewrites the file in plain form. A sealed file that
  // was never opened is first kept beside the data file, never destroyed.
  apperr::Status Release();

  bool Withheld() const;
  bool HasKey() const;
  const std::string& Path() const { return path_; }

 protected:
  SealedStore(std::string path, SealedFileSpec spec, std::shared_ptr<base::Logger> log);

  // Reads the data file once at open. A missing file leaves the store empty
  // (returns false); a sealed file makes the store withheld; anything else
  // goes to AdoptBytesLocked. Other read failures are returned.
  apperr::Result<bool> LoadLocked();

  // Store-specific: parse plain JSON text and take it as the store's data.
  // Must leave the data untouched when it fails.
  virtual apperr::Status AdoptBytesLocked(std::string_view text) = 0;
  // Store-specific: the file text (JSON and a final line feed) of the
  // current data.
  virtual std::string EncodeLocked() const = 0;
  // Store-specific: called by Release after the key is forgotten, so the
  // profile store can put back its default vault.
  virtual void AfterReleaseLocked() {}

  // Seals text when a key is present and replaces the file atomically. The
  // caller swaps in its new data only when this succeeds.
  apperr::Status WriteLocked(const std::string& text);
  // The permission_denied record a change gets while withheld.
  apperr::Error WithheldError() const;
  bool WithheldLocked() const { return withheld_; }
  bool HasKeyLocked() const { return !key_.empty(); }

  base::Logger& Log() const { return *log_; }

  mutable std::mutex mu_;

 private:
  apperr::Status KeepUnopenedLocked();

  std::string path_;
  SealedFileSpec spec_;
  std::shared_ptr<base::Logger> log_;
  e2ee::SecretBytes key_;  // empty when no key was supplied
  bool withheld_ = false;
  e2ee::Bytes sealed_;  // verbatim copy of the file while withheld
};

}  // namespace secretstore
