/*
 * Keeps named secrets in a map behind one mutex, and converts byte strings to and from Base64.
 * Get, Set and Delete take the lock and check the unavailable switch before they touch the map, so
 * a simulated outage leaves the values in place. Values are held as raw bytes; Set encodes them
 * only to measure their size.
 */
#include "secretstore/store.h"

#include <sodium.h>

#include <vector>

#include "base/secret_bytes.h"

namespace secretstore {

namespace {
constexpr const char* kNotFoundText = "secretstore: not found";
constexpr const char* kNotFoundMark = "secretstore.not_found";
}  // namespace

apperr::Error ErrNotFound() { return apperr::Error::Plain(kNotFoundText).WithDetail(kNotFoundMark); }

// Walks the chain of wrapped errors and wants kind, text and mark to match, so a plain error that
// merely shares the text does not count.
bool IsNotFound(const apperr::Error& err) {
  for (const apperr::Error* e = &err; e != nullptr; e = e->Unwrap())
    if (e->kind() == apperr::Error::Kind::Plain && e->message() == kNotFoundText &&
        e->detail() == kNotFoundMark)
      return true;
  return false;
}

MemoryStore::~MemoryStore() {
  for (auto& [name, value] : values_) base::Wipe(value);
}

apperr::Result<std::string> MemoryStore::Get(const std::string& name) {
  base::MutexLock lock(mu_);
  if (unavailable_) return apperr::Error::Plain("secretstore: the keyring is unavailable");
  auto it = values_.find(name);
  if (it == values_.end()) return ErrNotFound();
  return it->second;
}

apperr::Status MemoryStore::Set(const std::string& name, const std::string& value) {
  base::MutexLock lock(mu_);
  if (unavailable_) return apperr::Error::Plain("secretstore: the keyring is unavailable");
  // The limit is on the padded Base64 form: 1920 bytes encode to 2560 characters and fit, 1921
  // need 2564 and fail.
  if (EncodeBase64(value).size() > kMaxEncodedSize)
    return apperr::Error::Plain("secretstore: value too large");
  auto& slot = values_[name];
  // Wiped first, because the assignment may move to a new buffer and release the old one
  // uncleared.
  base::Wipe(slot);
  slot = value;
  return {};
}

apperr::Status MemoryStore::Delete(const std::string& name) {
  base::MutexLock lock(mu_);
  if (unavailable_) return apperr::Error::Plain("secretstore: the keyring is unavailable");
  auto it = values_.find(name);
  if (it != values_.end()) {
    base::Wipe(it->second);
    values_.erase(it);
  }
  return {};
}

void MemoryStore::SetUnavailable(bool unavailable) {
  base::MutexLock lock(mu_);
  unavailable_ = unavailable;
}

std::string EncodeBase64(const std::string& bytes) {
  if (sodium_init() < 0) return {};
  size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminating NUL
  return out;
}

apperr::Result<std::string> DecodeBase64(const std::string& text) {
  if (sodium_init() < 0) return apperr::Error::Plain("secretstore: libsodium failed to start");
  // Sized a little generously: 8 characters give room for 9 bytes where at most 6 are written, and
  // len trims the rest.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium can stop at a character it does not know and still
  // succeed, so the end has to be checked too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return apperr::Error::Plain("secretstore: stored value is not Base64");
  out.resize(len);
  return out;
}

}  // namespace secretstore
