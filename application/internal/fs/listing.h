// Open directory listings: the entries of one folder with the view the pane
// shows (filtered and sorted positions), and the table of listings the page
// holds open. The page never receives a whole folder: it opens a listing,
// then fetches rows by position as it scrolls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "fs/fs.h"

namespace fs {

// Which file system a call from the page is about.
struct Pane {
  std::string kind;       // "local" or "remote"
  std::string sessionId;  // remote panes
};
void from_json(const base::Json& j, Pane& p);
void to_json(base::Json& j, const Pane& p);

// How a pane wants its rows.
struct ViewOptions {
  std::string sort;     // "size", "modified"; anything else sorts by name
  bool desc = false;    // reverses the order, not the folders-first rule
  bool hidden = false;  // shows names beginning with "."
  std::string filter;   // names containing this text, ignoring case
};
void from_json(const base::Json& j, ViewOptions& v);
void to_json(base::Json& j, const ViewOptions& v);

// What opening a listing tells the page.
struct ListingInfo {
  std::string id;
  std::string path;    // as requested, or the home folder; not cleaned
  std::string parent;  // equal to path at a root
  std::string home;
  std::string sep;
  int64_t count = 0;  // rows in the view
};
void to_json(base::Json& j, const ListingInfo& i);

// Payload of "listing:updated".
struct ListingUpdated {
  std::string id;
  int64_t count = 0;
};
void to_json(base::Json& j, const ListingUpdated& u);

// The most rows one Rows call of the page gets.
inline constexpr int64_t kMaxRowsPerCall = 1000;

// One folder's entries and its current view. Invariant: the view is always
// the current options applied to the current entries. Safe for concurrent
// use; each operation holds the listing's lock for its whole run.
//
// Sorting moves 4-byte positions, never entries, and compares names
// case-insensitively without storing lower-cased copies: 100,000 entries
// re-sort in a few tens of milliseconds and cost no more memory than the
// entries themselves.
class Listing {
 public:
  Listing(std::string path, std::vector<Entry> entries, ViewOptions options = {});

  const std::string& Path() const { return path_; }
  // Takes new entries and reapplies the current options; returns the rows.
  int64_t Replace(std::vector<Entry> entries);
  // Takes new options and reapplies them; returns the rows.
  int64_t SetView(ViewOptions options);
  // Copies of the rows start … start+count−1, cut to the view. A negative
  // start counts as 0; a negative count gives none.
  std::vector<Entry> Rows(int64_t start, int64_t count) const;
  // The first view position at or after from (wrapping once round) whose
  // name begins with prefix ignoring case; −1 when none. A from outside the
  // view counts as 0.
  int64_t Find(std::string_view prefix, int64_t from) const;
  int64_t Len() const;

 private:
  void applyLocked() REQUIRES(mu_);

  const std::string path_;
  mutable base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::vector<uint32_t> view_ GUARDED_BY(mu_);
  ViewOptions options_ GUARDED_BY(mu_);
};

// Case-insensitive comparison of names by their Unicode lower-case forms,
// code point by code point (the order of the lower-cased UTF-8 bytes).
// Bytes that are not valid UTF-8 count as U+FFFD.
int CompareFolded(std::string_view a, std::string_view b);
bool ContainsFolded(std::string_view name, std::string_view needle);
bool HasPrefixFolded(std::string_view name, std::string_view prefix);

// The table of open listings. One lock guards the table; Replace holds it
// while it replaces each listing's entries, so the order is table, then
// listing.
class Listings {
 public:
  struct Record {
    std::string sessionId;  // empty for local panes
    std::string cacheKey;   // remote: cleaned path; local: the folder as listed
    uint64_t generation = 0;
    std::shared_ptr<Listing> listing;
    bool remote = false;
  };

  // Stores the listing under a new id and returns the id.
  std::string Add(Record record);
  std::shared_ptr<Listing> Get(const std::string& id) const;
  // Removes and returns the record; nothing for an unknown id.
  std::optional<Record> Release(const std::string& id);
  // Removes every listing of the session and returns them.
  std::vector<Record> ReleaseSession(const std::string& sessionId);
  // Gives every listing of exactly this session, key and generation its
  // own copy of entries; returns the updated ids with their new counts.
  std::vector<ListingUpdated> Replace(const std::string& sessionId, const std::string& cacheKey,
                                      uint64_t generation, const std::vector<Entry>& entries);
  std::size_t Size() const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, Record> records_ GUARDED_BY(mu_);
};

}  // namespace fs
