// Turning file-system failures into the records the user sees.
//
// Implementations report a failed system or protocol call as a plain
// apperr::Error carrying one of the kinds below (PathError does that for an
// errno); Classify then makes the record with the message for the path the
// operation was about.
#pragma once

#include <string>
#include <string_view>

#include "apperr/error.h"

namespace fs {

// Kinds of plain errors, for the program only (never shown as they are).
inline const apperr::Code kErrNotExist = "fs.not_exist";
inline const apperr::Code kErrPermission = "fs.permission";
inline const apperr::Code kErrExist = "fs.exist";
inline const apperr::Code kErrIsLink = "fs.is_link";
inline const apperr::Code kErrNotDir = "fs.not_dir";
// The connection under a remote file system ended or broke.
inline const apperr::Code kErrDisconnected = "fs.disconnected";

// A plain error "op path: strerror" whose kind follows errno (ENOENT →
// not exist, EACCES/EPERM → permission, EEXIST → exist, ELOOP → is a link,
// ENOTDIR → not a folder; others carry no kind).
apperr::Error PathError(std::string_view op, std::string_view path, int err);

// The record for a failure about path (for Home the text "~"):
//   an existing record        → unchanged
//   cancellation              → canceled
//   does not exist            → not_found
//   permission denied         → permission_denied
//   already exists            → already_exists
//   anything else, deadlines  → internal
// The original error stays inside as the cause; none is retryable.
apperr::Error Classify(const apperr::Error& err, std::string_view path);

// The path as it stands in messages: between curly quotes.
std::string Quoted(std::string_view path);

// invalid_argument records of the no-follow opens.
apperr::Error LinkLeftUnchanged(std::string_view path);  // "… is a link, so it was left unchanged."
apperr::Error NotAFileLeftUnchanged(std::string_view path);  // "… is not a file, so it was left unchanged."
apperr::Error LinkNotUploaded(std::string_view path);    // "… is a link, so it was not uploaded."
apperr::Error NotAFileNotUploaded(std::string_view path);  // "… is not a file, so it was not uploaded."

}  // namespace fs
