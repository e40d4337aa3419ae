/*
 * Keeps one data file that is either plain text or an envelope of that text. Load marks the object
 * withheld when the bytes look sealed, and a successful TakeKey or DropKey ends that state. Plain
 * text goes to the caller through the adopt callback, so no parsed data is held here. TakeKey and
 * DropKey leave the data file itself as it was; the caller's next Write gives it its new form.
 */
#include "secretstore/sealed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/write_atomic.h"
#include "e2ee/envelope.h"
#include "secretstore/e2ee_errors.h"

namespace secretstore {

namespace {

constexpr std::size_t kKeySize = 32;

}  // namespace

bool LooksSealed(std::string_view bytes) {
  return e2ee::CheckEnvelope(e2ee::AsBytes(bytes)).ok();
}

SealedFile::SealedFile(std::string path, SealedFileSpec spec, std::shared_ptr<base::Logger> log)
    : path_(std::move(path)), spec_(std::move(spec)), log_(std::move(log)) {
  if (!log_) log_ = base::DefaultLogger();
}

SealedFile::~SealedFile() = default;

apperr::Result<bool> SealedFile::Load(const AdoptFn& adopt) {
  std::string bytes;
  auto found = base::ReadWholeFile(path_, bytes);
  if (!found) return found.error();
  if (!*found) return false;
  if (LooksSealed(bytes)) {
    withheld_ = true;
    sealed_.assign(bytes.begin(), bytes.end());
    return true;
  }
  if (auto st = adopt(bytes); !st) return st.error();
  return true;
}

apperr::Status SealedFile::TakeKey(std::string_view key, const AdoptFn& adopt) {
  if (key.size() != kKeySize)
    return apperr::Error::Plain(spec_.prefix + ": cache key must be 32 bytes");
  if (withheld_) {
    auto plain = e2ee::Open(e2ee::AsBytes(key), sealed_, spec_.label);
    if (!plain) return apperr::Error::Wrap(spec_.prefix + ": " + path_, FromE2ee(plain.error()));
    // The envelope is let go only after adopt succeeds, so a failure here leaves the file withheld
    // and open to another TakeKey.
    if (auto st = adopt(e2ee::AsText(*plain)); !st) return st;
    withheld_ = false;
    sealed_.clear();
  }
  // Set last: if opening or adopting fails, the earlier key state still stands.
  key_ = e2ee::ToSecret(e2ee::AsBytes(key));
  return {};
}

apperr::Status SealedFile::keepUnopened() {
  // The key that opens these bytes may still turn up (another device, a
  // restored keyring); writing the plain file must not destroy them.
  std::string kept = path_ + ".unopened-" + std::to_string(base::NowMillis());
  std::string_view bytes(reinterpret_cast<const char*>(sealed_.data()), sealed_.size());
  if (auto st = base::WriteAtomic(kept, bytes); !st) {
    Log().Error("keeping the unopened sealed file", {{"path", kept}, {"err", st.error().Text()}});
    return st;
  }
  Log().Warn("kept the unopened sealed file", {{"path", kept}});
  return {};
}

apperr::Status SealedFile::DropKey() {
  // The copy comes before any state changes, so when it cannot be written the object stays
  // withheld with its bytes intact.
  if (withheld_ && !sealed_.empty()) {
    if (auto st = keepUnopened(); !st) return st;
  }
  e2ee::SecretBytes().swap(key_);  // the wiping allocator zeroes the old bytes
  withheld_ = false;
  sealed_.clear();
  return {};
}

apperr::Status SealedFile::Write(const std::string& text) {
  // Declared outside the if block because out may view it until WriteAtomic returns.
  std::string sealedText;
  std::string_view out = text;
  if (!key_.empty()) {
    auto env = e2ee::Seal(key_, e2ee::AsBytes(text), spec_.label);
    if (!env) return FromE2ee(env.error());
    sealedText.assign(env->begin(), env->end());
    out = sealedText;
  }
  if (auto st = base::WriteAtomic(path_, out); !st)
    return apperr::Error::New(apperr::kInternal, spec_.saveFailed).WithCause(st.error());
  return {};
}

apperr::Error SealedFile::WithheldError() const {
  return apperr::Error::New(apperr::kPermissionDenied, spec_.unlockFirst);
}

}  // namespace secretstore
