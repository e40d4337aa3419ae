// The local cache key: 32 random bytes kept in the OS secret store under
// "local-cache", with which the hosts and snippets files are sealed on disk.
// The sync engine fetches or creates it at start and after every sign-in,
// and forgets it when a sign-out finishes.
#pragma once

#include "base/log.h"
#include "secretstore/sealed_file.h"
#include "secretstore/store.h"

namespace cloud {

inline constexpr const char* kLocalCacheName = "local-cache";

struct LocalCacheParts {
  secretstore::Store* secrets = nullptr;  // absent: nothing is sealed
  secretstore::Sealable* profiles = nullptr;
  secretstore::Sealable* snippets = nullptr;
  base::Logger* log = nullptr;
};

// Fetches (or, when the store has none, creates) the key and seals both
// stores with it. Never fails: problems are logged and the stores stay as
// they were opened.
void ensureCache(const LocalCacheParts& parts);

// Rewrites both files in plain form and deletes the key.
void releaseCache(const LocalCacheParts& parts);

}  // namespace cloud
