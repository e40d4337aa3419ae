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
  // Repairs of damage that neither an edit nor a sync produces, for the log.
  std::size_t portsReset = 0;  // ports outside 1 to 65535 that became 22
  std::size_t idsRenewed = 0;  // vaults, folders and hosts that got a new id
};

// Parses the plain text of profiles.json (path names the file in errors):
// checks the version, gives a port outside 1 to 65535 the default 22 (as a
// synced host gets), gives each vault, folder or host whose id an earlier
// one of its kind has a new id (deleting by id would remove both), merges
// the last-connected times, repairs, and gives profiles of older files their
// sign-in method. Unknown keys are ignored.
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
