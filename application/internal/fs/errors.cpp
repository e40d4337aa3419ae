/*
 * Carries a failure from errno to the message a user reads, in two steps. PathError makes a plain
 * error whose kind can be tested by code, and Classify later picks the record by that kind and
 * keeps the plain error as its cause. The four functions at the end skip the first step and build
 * finished records, which Classify then hands back untouched.
 */
#include "fs/errors.h"

#include <cerrno>
#include <cstring>

namespace fs {

apperr::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + std::strerror(err);
  switch (err) {
    case ENOENT: return apperr::Error::Plain(std::move(text), kErrNotExist);
    case EACCES:
    case EPERM: return apperr::Error::Plain(std::move(text), kErrPermission);
    case EEXIST: return apperr::Error::Plain(std::move(text), kErrExist);
    case ELOOP: return apperr::Error::Plain(std::move(text), kErrIsLink);
    case ENOTDIR: return apperr::Error::Plain(std::move(text), kErrNotDir);
    // The errno survives only as strerror text here; with no kind attached, Classify ends at its
    // internal record for errors such as EIO.
    default: return apperr::Error::Plain(std::move(text));
  }
}

std::string Quoted(std::string_view path) { return "“" + std::string(path) + "”"; }

apperr::Error Classify(const apperr::Error& err, std::string_view path) {
  // Lets a caller classify again at a higher level without losing the path and message chosen
  // lower down, where the cause was known best.
  if (err.IsRecord()) return err;
  auto record = [&](const apperr::Code& code, std::string message) {
    return apperr::Error::New(code, std::move(message)).WithCause(err);
  };
  // A deadline is not a cancellation by the user: it falls through to
  // internal like any other failure.
  if (err.Is(apperr::Error::Kind::Canceled))
    return record(apperr::kCanceled, apperr::kCanceledMessage);
  // The kind is found through wrapping too: an ENOENT error wrapped as "read dir" still becomes
  // not_found.
  if (err.HasCode(kErrNotExist))
    return record(apperr::kNotFound, Quoted(path) +
                                         " doesn't exist. It may have been moved or deleted; "
                                         "refresh and try again.");
  if (err.HasCode(kErrPermission))
    return record(apperr::kPermissionDenied,
                  "You don't have permission to access " + Quoted(path) + ".");
  if (err.HasCode(kErrExist))
    return record(apperr::kAlreadyExists,
                  Quoted(path) + " already exists. Choose a different name.");
  // No errno in PathError leads to this kind, so the code that notices the lost connection has to
  // set it. The message leaves out the path because the failure is not about one file.
  if (err.HasCode(kErrDisconnected))
    return record(apperr::kChannelFailed,
                  "The connection to the server's files has closed. Reconnect to continue.");
  if (err.HasCode(kErrNotDir))
    return record(apperr::kInvalidArgument, Quoted(path) + " is not a folder.");
  // kErrIsLink has no branch above, so an ELOOP failure arrives here as well.
  return record(apperr::kInternal, "We couldn't access " + Quoted(path) + ". Try again.");
}

apperr::Error LinkLeftUnchanged(std::string_view path) {
  return apperr::Error::New(apperr::kInvalidArgument,
                            Quoted(path) + " is a link, so it was left unchanged.");
}

apperr::Error NotAFileLeftUnchanged(std::string_view path) {
  return apperr::Error::New(apperr::kInvalidArgument,
                            Quoted(path) + " is not a file, so it was left unchanged.");
}

apperr::Error LinkNotUploaded(std::string_view path) {
  return apperr::Error::New(apperr::kInvalidArgument,
                            Quoted(path) + " is a link, so it was not uploaded.");
}

apperr::Error NotAFileNotUploaded(std::string_view path) {
  return apperr::Error::New(apperr::kInvalidArgument,
                            Quoted(path) + " is not a file, so it was not uploaded.");
}

}  // namespace fs
