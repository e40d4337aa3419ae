// The keychain page's service: identities and keys, copying or exporting a
// private key, and picking a key file.
#pragma once

#include <functional>
#include <string>

#include "app/vaults.h"
#include "bridge/registry.h"
#include "keychain/keychain.h"

namespace shell {
class Application;
}

namespace app {

inline constexpr const char* kCopyKeyFailedMessage = "We couldn't copy the private key. Try again.";
inline constexpr const char* kSaveDialogFailedMessage =
    "We couldn't open the save dialog. Try again.";
inline constexpr const char* kFilePickerFailedMessage =
    "We couldn't open the file picker. Try again.";

class KeychainService {
 public:
  // shell: the desktop shell, or null before it is attached (or in tests);
  // clipboard puts text on the system clipboard and reports success.
  KeychainService(const LocalData& data, std::function<shell::Application*()> shell,
                  std::function<bool(const std::string&)> clipboard)
      : d_(data), shell_(std::move(shell)), clipboard_(std::move(clipboard)) {}

  apperr::Result<keychain::Snapshot> List();
  apperr::Result<keychain::Identity> Save(keychain::Input input);
  apperr::Result<keychain::Identity> Duplicate(std::string id);
  apperr::Status Delete(std::string id);
  // The call's context stops unlocking a protected key (closing the page,
  // cancelling the call, shutting down).
  apperr::Result<keychain::Key> SaveKey(const base::Context& ctx, keychain::KeyInput input);
  apperr::Status DeleteKey(std::string id);
  // Puts the private key text on the clipboard.
  apperr::Status CopyKey(std::string id);
  // Asks where to save the private key and writes it there, readable by the
  // user only. The saved path, or "" when the user cancelled.
  apperr::Result<std::string> ExportKey(std::string id);
  // Asks for a private key file; "" when the user cancelled.
  apperr::Result<std::string> ChooseKeyFile();

  bridge::Service Bind();

 private:
  // The vault a save request works on: a stored item's vault, else the
  // request's; new items get the first vault for an empty one.
  apperr::Result<std::string> saveVault(const std::string& storedVault, bool exists,
                                        const std::string& inputVault, bool isNew);
  void changed();

  const LocalData& d_;
  std::function<shell::Application*()> shell_;
  std::function<bool(const std::string&)> clipboard_;
};

}  // namespace app
