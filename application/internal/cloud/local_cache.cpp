#include "cloud/local_cache.h"

#include "base/ids.h"
#include "base/secret_bytes.h"

namespace cloud {

namespace {
constexpr const char* kUnavailable =
    "the OS secret store is unavailable, so hosts and snippets stay readable on disk";

struct WipedString {
  std::string bytes;
  ~WipedString() { base::Wipe(bytes); }
};
}  // namespace

void ensureCache(const LocalCacheParts& parts) {
  if (parts.secrets == nullptr || parts.profiles == nullptr || parts.snippets == nullptr) return;
  base::Logger& log = parts.log ? *parts.log : *base::DefaultLogger();

  WipedString key;
  auto got = parts.secrets->Get(kLocalCacheName);
  if (got) {
    key.bytes = std::move(*got);
  } else if (!secretstore::IsNotFound(got.error())) {
    // A locked or unreachable keyring is not "no key": making a new one now
    // would lock the old sealed files away for good.
    log.Warn(kUnavailable, {{"err", got.error().Text()}});
    return;
  } else {
    if (parts.profiles->Withheld() || parts.snippets->Withheld()) {
      // Sealed files whose key is gone stay as they are: a fresh key could
      // never open them, and re-sealing would hide that they are unread.
      log.Warn("the local cache key is missing, so sealed hosts and snippets stay locked");
      return;
    }
    key.bytes.resize(32);
    base::RandomBytes(key.bytes.data(), key.bytes.size());
    if (auto st = parts.secrets->Set(kLocalCacheName, key.bytes); !st) {
      log.Warn(kUnavailable, {{"err", st.error().Text()}});
      return;
    }
  }

  if (auto st = parts.profiles->Protect(key.bytes); !st)
    log.Error("sealing hosts", {{"err", st.error().Text()}});
  if (auto st = parts.snippets->Protect(key.bytes); !st)
    log.Error("sealing snippets", {{"err", st.error().Text()}});
}

void releaseCache(const LocalCacheParts& parts) {
  base::Logger& log = parts.log ? *parts.log : *base::DefaultLogger();
  if (parts.profiles != nullptr)
    if (auto st = parts.profiles->Release(); !st)
      log.Error("writing hosts after sign-out", {{"err", st.error().Text()}});
  if (parts.snippets != nullptr)
    if (auto st = parts.snippets->Release(); !st)
      log.Error("writing snippets after sign-out", {{"err", st.error().Text()}});
  if (parts.secrets != nullptr)
    if (auto st = parts.secrets->Delete(kLocalCacheName); !st)
      log.Warn("deleting the local cache key", {{"err", st.error().Text()}});
}

}  // namespace cloud
