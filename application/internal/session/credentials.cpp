#include "session/credentials.h"

namespace session {

namespace {
// The kind of the one value NoCredential makes.
const apperr::Code kNoCredential = "session.no_credential";
}  // namespace

apperr::Error NoCredential() { return apperr::Error::Plain("no credential available", kNoCredential); }

bool IsNoCredential(const apperr::Error& err) { return err.HasCode(kNoCredential); }

}  // namespace session
