// The keychain's user-facing texts, in one place.
#pragma once

namespace keychain::msg {

// Reading and making keys.
inline constexpr const char* kPasteKey = "Please paste a private key to continue.";
inline constexpr const char* kPassphraseRequired =
    "This SSH key is encrypted. Enter the password used to protect it.";
inline constexpr const char* kWrongPassphrase =
    "The password for this SSH key is incorrect. Please check it and try again.";
inline constexpr const char* kPublicKey =
    "That is a public key. Use the private key, which starts with -----BEGIN.";
inline constexpr const char* kUnreadableKey =
    "Shellwick could not read this private key. Paste a supported private key or choose another "
    "key file.";
inline constexpr const char* kChooseKeyFile = "Please choose a private key file to continue.";
inline constexpr const char* kCannotReadFileBefore = "We couldn't read ";
inline constexpr const char* kCannotReadFileAfter = ". Check the file exists and you can open it.";
inline constexpr const char* kFileTooLarge =
    "The selected file is too large to be a private key. Please choose a private key file.";
inline constexpr const char* kUnsupportedTypeBefore = "The SSH key type ";
inline constexpr const char* kUnsupportedTypeAfter = " is not supported. Choose ED25519, RSA or ECDSA.";
inline constexpr const char* kGenerateFailed = "We couldn't generate a key. Try again.";
inline constexpr const char* kChooseKeyAction = "Choose how to add the key and try again.";
inline constexpr const char* kSyncedKeyUnreadable =
    "A synced SSH key could not be read. Please sync again, and import the key again if the "
    "problem continues.";

// Saving entries.
inline constexpr const char* kNameTooLong = "The name is too long. Please use a shorter name.";
inline constexpr const char* kEnterName = "Please enter a name.";
inline constexpr const char* kEnterUsername = "Please enter a username.";
inline constexpr const char* kUsernameSpaces =
    "The username cannot contain spaces. Please enter a username without spaces.";
inline constexpr const char* kKeyInOtherVault =
    "That key is in another vault. Pick a key from this identity's vault.";
inline constexpr const char* kPasswordOrKey = "Add a password or pick an SSH key from the Keychain.";
inline constexpr const char* kIdentityNotFound =
    "This identity could not be found. Add it again or sync your vault to restore it.";
inline constexpr const char* kKeyNotFound =
    "This key could not be found. Import it again or sync your vault to restore it.";

// Plain errors for callers, not shown as they are.
inline constexpr const char* kIdentityOtherVault = "identity belongs to another vault";
inline constexpr const char* kKeyOtherVault = "key belongs to another vault";
inline constexpr const char* kSyncedOtherVault = "synced entry already exists in another vault";

}  // namespace keychain::msg
