// Remembered applications per kind of file ("open-with.json" for opening,
// "edit-with.json" for editing), and the safety rules every file handed to a
// local application passes: which names run code when opened, and how a
// name is shown so that invisible direction marks cannot disguise it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/mutex.h"

namespace openwith {

// The kind of a file name: its extension from the last "." after the last
// "/" or "\", lower-cased, dot included; "" for a name without one.
std::string OpenWithKey(std::string_view name);

// Whether opening a file of this name runs it as a program or script.
// Trailing "." and " " are ignored (a trick to hide an extension), the
// comparison ignores case.
bool RunsWhenOpened(std::string_view name);

// The name as shown in questions and messages: every direction or invisible
// mark (U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069) becomes the
// text "[U+XXXX]", so "evil\u202Etxt.exe" cannot pass for "evilexe.txt".
std::string DisplayName(std::string_view name);

// One remembered-applications file: a JSON object from key (OpenWithKey) to
// the application (an executable's full path, or a desktop application id
// ending in ".desktop"). Loaded on first use; every change is written at
// once through base::WriteAtomic.
//
// Thread rules: every call takes the store's lock and holds it across its
// own file write; nothing else runs under it.
class OpenWithStore {
 public:
  explicit OpenWithStore(std::string path) : path_(std::move(path)) {}
  OpenWithStore(const OpenWithStore&) = delete;
  OpenWithStore& operator=(const OpenWithStore&) = delete;

  const std::string& Path() const { return path_; }

  // The saved application for name's kind, or nothing. A file that cannot
  // be read or parsed is an error naming the file ("open-with: <path>: …").
  apperr::Result<std::optional<std::string>> AppFor(std::string_view name);
  // Saves app for name's kind; a failed write leaves the table as it was.
  apperr::Status Set(std::string_view name, const std::string& app);
  // Forgets name's kind; a failed write leaves the table as it was.
  apperr::Status Delete(std::string_view name);

 private:
  apperr::Status loadLocked() REQUIRES(mu_);
  apperr::Status writeLocked() REQUIRES(mu_);

  const std::string path_;
  base::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::string> apps_ GUARDED_BY(mu_);
};

}  // namespace openwith
