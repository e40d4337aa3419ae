#include "session/credentials.h"

namespace session {

namespace {
constexpr const char* kNoCredentialText = "no credential available";
// Marks the one value NoCredential makes, so that an unrelated error that
// happens to carry the same text is not taken for it.
constexpr const char* kNoCredentialMark = "session:no-credential";
}  // namespace

apperr::Error NoCredential() {
  return apperr::Error::Plain(kNoCredentialText).WithDetail(kNoCredentialMark);
}

bool IsNoCredential(const apperr::Error& err) {
  for (const apperr::Error* e = &err; e; e = e->Unwrap()) {
    if (e->kind() == apperr::Error::Kind::Plain && e->message() == kNoCredentialText &&
        e->detail() == kNoCredentialMark)
      return true;
  }
  return false;
}

}  // namespace session
