// The profiles.json record and the rules that bring any loaded or synced
// content into a consistent shape.
#pragma once

#include <string>
#include <string_view>

#include "apperr/error.h"
#include "profile/types.h"

namespace profile {

// The version this program writes; it reads versions up to this one (a
// missing version counts as 0).
inline constexpr int kFileVersion = 2;

// {"version": 2, then the Snapshot's keys}, indented by two spaces, with a
// final line feed.
std::string EncodeFile(const Snapshot& s);

struct LoadedFile {
  Snapshot data;
  bool changed = false;  // merging, repair or migration changed the content
};

// Parses the plain text of profiles.json (path names the file in errors):
// checks the version, merges the last-connected times, repairs, and gives
// profiles of older files their sign-in method. Unknown keys are ignored.
// Errors: "profiles: <path>: <cause>" for text that is not a valid file
// record, "profiles: <path> was written by a newer version (<n>)".
apperr::Result<LoadedFile> ParseFile(std::string_view text, const std::string& path);

// A new vault named "Personal" with a fresh id and no colour.
Vault DefaultVault();

// Makes the content consistent; returns whether anything changed:
//   - no vault: a default vault is added;
//   - folders and profiles of unknown vaults move to the first vault;
//   - a folder loses a parent that is missing, in another vault or itself;
//   - a loop of parent links (a → b → a) is cut at the folder with the
//     smallest id in the loop, which becomes top level;
//   - a profile loses a folder that is missing or in another vault.
bool repair(Snapshot& s);

// Profiles written before the sign-in method was stored get "identity" when
// they name an identity and "password" otherwise. Returns whether any did.
bool migrateAuth(Snapshot& s);

}  // namespace profile
