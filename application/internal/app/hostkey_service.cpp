#include "app/hostkey_service.h"

namespace app {

apperr::Result<std::vector<hostkey::Entry>> HostKeyService::List() {
  auto entries = verifier_.List();
  if (!entries.ok())
    return apperr::Error::New(apperr::kInternal, kHostKeysReadMessage)
        .WithCause(std::move(entries).error());
  return entries;
}

apperr::Status HostKeyService::Remove(int line, std::string fingerprint) {
  auto st = verifier_.Remove(line, fingerprint);
  if (st) return st;
  if (hostkey::IsEntryChanged(st.error()))
    return apperr::Error::New(apperr::kInvalidArgument, kHostKeysListChangedMessage)
        .WithCause(st.error());
  return apperr::Error::New(apperr::kInternal, kHostKeyRemoveMessage).WithCause(st.error());
}

apperr::Status HostKeyService::Clear() {
  auto st = verifier_.Clear();
  if (st) return st;
  return apperr::Error::New(apperr::kInternal, kHostKeysClearMessage).WithCause(st.error());
}

bridge::Service HostKeyService::Bind() {
  return {"HostKeyService",
          {bridge::Bind("List", this, &HostKeyService::List),
           bridge::Bind("Remove", this, &HostKeyService::Remove),
           bridge::Bind("Clear", this, &HostKeyService::Clear)}};
}

}  // namespace app
