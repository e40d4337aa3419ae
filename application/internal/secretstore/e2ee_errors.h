// The encryption module's failures as the program's error chain: where the
// program calls into e2ee it turns each failure into a plain error with the
// same text, and keeps the two failures callers tell apart recognisable
// anywhere in a chain.
#pragma once

#include "apperr/error.h"
#include "e2ee/error.h"

namespace secretstore {

// A plain error with e2ee's text. A malformed envelope and a failed
// decryption carry a mark in the detail that the checks below look for.
apperr::Error FromE2ee(const e2ee::Error& err);

// True when that failure, as FromE2ee made it, is anywhere in err's chain;
// a plain error with the same text is not it.
bool IsMalformedEnvelope(const apperr::Error& err);
bool IsDecryptionFailed(const apperr::Error& err);

}  // namespace secretstore
