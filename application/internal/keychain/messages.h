// The keychain's user-facing texts, in one place.
#pragma once

namespace keychain::msg {

// Adding keys.
inline constexpr const char* kChooseKeyAction = "Choose how to add the key and try again.";
// Adjacent literals join into one string, so a piece that continues on the next line must end with
// its own space; here it keeps "if the" apart from "problem".
inline constexpr const char* kSyncedKeyUnreadable =
    "A synced SSH key could not be read. Please sync again, and import the key again if the "
    "problem continues.";

// Saving entries.
inline constexpr const char* kNameTooLong = "The name is too long. Please use a shorter name.";
inline constexpr const char* kEnterName = "Please enter a name.";
inline constexpr const char* kEnterUsername = "Please enter a username.";
inline constexpr const char* kUsernameSpaces =
    "The username cannot contain spaces. Please enter a username without spaces.";
// Wording for the person at the screen, with a next step; kKeyOtherVault below is the bare form of
// a key and vault mismatch, meant for calling code.
inline constexpr const char* kKeyInOtherVault =
    "That key is in another vault. Pick a key from this identity's vault.";
inline constexpr const char* kPasswordOrKey = "Add a password or pick an SSH key from the Keychain.";
inline constexpr const char* kIdentityNotFound =
    "This identity could not be found. Add it again or sync your vault to restore it.";
inline constexpr const char* kKeyNotFound =
    "This key could not be found. Import it again or sync your vault to restore it.";

// Plain errors for callers, not shown as they are.
inline constexpr const char* kIdentityOtherVault = "identity belongs to another vault";
// Like its neighbours, written in lower case with no full stop and no advice, so it should not
// reach a dialog unchanged.
inline constexpr const char* kKeyOtherVault = "key belongs to another vault";
inline constexpr const char* kSyncedOtherVault = "synced entry already exists in another vault";

}  // namespace keychain::msg
