/*
 * Turns encryption failures into plain errors and recognises two of them later by a private mark
 * in the error's detail, even after callers have wrapped the error.
 */
#include "secretstore/e2ee_errors.h"

#include "e2ee/envelope.h"

namespace secretstore {

namespace {

// Marks that tell the fixed failures from any other error with equal text.
constexpr const char* kMalformedMark = "e2ee.malformed-envelope";
constexpr const char* kDecryptionMark = "e2ee.decryption-failed";

// Follows the chain from err through its causes; text and mark must match on the same link.
bool hasMark(const apperr::Error& err, const e2ee::Error& fixed, const char* mark) {
  for (const apperr::Error* e = &err; e; e = e->Unwrap())
    if (e->kind() == apperr::Error::Kind::Plain && e->message() == fixed.Text() &&
        e->detail() == mark)
      return true;
  return false;
}

}  // namespace

// Any other failure keeps its text but gets no mark, so both checks return false for it.
apperr::Error FromE2ee(const e2ee::Error& err) {
  apperr::Error out = apperr::Error::Plain(err.Text());
  if (e2ee::IsMalformedEnvelope(err)) out.WithDetail(kMalformedMark);
  if (e2ee::IsDecryptionFailed(err)) out.WithDetail(kDecryptionMark);
  return out;
}

bool IsMalformedEnvelope(const apperr::Error& err) {
  return hasMark(err, e2ee::ErrMalformedEnvelope(), kMalformedMark);
}

bool IsDecryptionFailed(const apperr::Error& err) {
  return hasMark(err, e2ee::ErrDecryptionFailed(), kDecryptionMark);
}

}  // namespace secretstore
