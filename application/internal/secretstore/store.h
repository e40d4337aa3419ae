// The OS secret store: a few named byte strings kept by the desktop's
// credential service (libsecret on Linux), and an in-memory store for tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "apperr/error.h"
#include "base/mutex.h"

namespace secretstore {

// The error a name that was never set (or was deleted) yields. Callers tell
// it apart with IsNotFound; any other failure means the store is unavailable
// (missing, locked or unreachable keyring).
apperr::Error ErrNotFound();
bool IsNotFound(const apperr::Error& err);

class Store {
 public:
  virtual ~Store() = default;
  virtual apperr::Result<std::string> Get(const std::string& name) = 0;
  // Replaces any earlier value.
  virtual apperr::Status Set(const std::string& name, const std::string& value) = 0;
  // Deleting a name that does not exist succeeds.
  virtual apperr::Status Delete(const std::string& name) = 0;
};

// Values held in this process only; wiped when replaced or dropped.
class MemoryStore : public Store {
 public:
  ~MemoryStore() override;
  apperr::Result<std::string> Get(const std::string& name) override;
  apperr::Status Set(const std::string& name, const std::string& value) override;
  apperr::Status Delete(const std::string& name) override;

  // Makes every call fail as an unreachable keyring would.
  void SetUnavailable(bool unavailable);

 private:
  base::Mutex mu_;
  std::map<std::string, std::string> values_ GUARDED_BY(mu_);
  bool unavailable_ GUARDED_BY(mu_) = false;
};

// The desktop keyring (libsecret_store.cpp): the store the program keeps
// its secrets in.
std::shared_ptr<Store> NewOsStore();

// Standard Base64 (RFC 4648, padded): the form values are kept in.
std::string EncodeBase64(const std::string& bytes);
apperr::Result<std::string> DecodeBase64(const std::string& text);

// The largest Base64 text a stored value may take.
inline constexpr std::size_t kMaxEncodedSize = 2560;

}  // namespace secretstore
