// The known-hosts page's service: list, remove and clear trusted host keys.
#pragma once

#include <string>
#include <vector>

#include "apperr/error.h"
#include "bridge/registry.h"
#include "hostkey/verifier.h"

namespace app {

inline constexpr const char* kHostKeysReadMessage =
    "We couldn't read Shellwick's known hosts file. Try again.";
inline constexpr const char* kHostKeysListChangedMessage =
    "The known hosts list changed since it was loaded. Reload and try again.";
inline constexpr const char* kHostKeyRemoveMessage =
    "We couldn't remove the host key. Refresh the known hosts list and try again.";
inline constexpr const char* kHostKeysClearMessage =
    "We couldn't clear the known hosts list. Please try again.";

class HostKeyService {
 public:
  explicit HostKeyService(hostkey::Verifier& verifier) : verifier_(verifier) {}

  // Every entry of the file; an empty list when there is none.
  apperr::Result<std::vector<hostkey::Entry>> List();
  // Removes the entry on line when it still holds the key with fingerprint.
  apperr::Status Remove(int line, std::string fingerprint);
  apperr::Status Clear();

  bridge::Service Bind();

 private:
  hostkey::Verifier& verifier_;
};

}  // namespace app
