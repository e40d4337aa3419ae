// The user-facing texts of reading and making keys, in one place.
#pragma once

namespace sshkey::msg {

inline constexpr const char* kPasteKey = "Please paste a private key to continue.";
inline constexpr const char* kPassphraseRequired =
    "This SSH key is encrypted. Enter the password used to protect it.";
inline constexpr const char* kWrongPassphrase =
    "The password for this SSH key is incorrect. Please check it and try again.";
inline constexpr const char* kTooManyKdfRounds =
    "This SSH key's password protection asks for far more work than SSH tools use, so Shellwick "
    "won't open it. Protect the key again with fewer rounds (for example ssh-keygen -p -a 100) and "
    "try again.";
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

}  // namespace sshkey::msg
