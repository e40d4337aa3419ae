/*
 * Carries out a pane's operations on whichever file system it shows: creating, renaming, counting
 * and deleting entries, and checking which names exist; a folder picker for local paths stands
 * apart. Names and paths are checked before the first request, so a refused one costs nothing. A
 * change that went through is followed by forget or forgetTree, which tell the pane's cache, if
 * there is one, what no longer holds. Failures mostly pass through FileOperationError, which keeps
 * errors that have a specific code and words the others for the user.
 */
#include "fileops/fileops.h"

#include <chrono>
#include <map>

#include "base/text.h"
#include "fs/errors.h"
#include "fs/path.h"
#include "shell/shell.h"

namespace fileops {

using namespace std::chrono_literals;

namespace {

// Covers an operation as a whole: in RenameEntry the check, a possible listing and the rename
// share it.
constexpr auto kShortLimit = 30s;
// Shared by all the names of one summary or one delete, not granted to each.
constexpr auto kDeleteLimit = 60s;

// Cancels a limited context when the operation returns.
class Limited {
 public:
  Limited(const base::Context& parent, base::Clock::duration d) {
    auto [c, cancel] = base::WithTimeout(parent, d);
    ctx_ = c;
    cancel_ = cancel;
  }
  // Runs on every return path. The reference from ctx() is valid only as long as this object, so
  // it must not be kept beyond the operation.
  ~Limited() { cancel_(); }
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
};

bool hasCode(const apperr::Error& err, const apperr::Code& code) {
  return apperr::From(err).code() == code;
}

// A pane may have no such hook, in which case there is nothing to do.
void forget(const PaneFS& pane, const std::string& dir) {
  if (pane.forget) pane.forget(dir);
}
void forgetTree(const PaneFS& pane, const std::string& dir) {
  if (pane.forgetTree) pane.forgetTree(dir);
}

// tail takes the place of the closing full stop; DeleteEntries uses it to add that nothing was
// deleted.
apperr::Error notAName(const std::string& name, const char* tail = ".") {
  return apperr::Error::New(apperr::kInvalidArgument,
                            fs::Quoted(name) + " is not a file name in this folder" + tail);
}

apperr::Error nameTaken(const std::string& name) {
  return apperr::Error::New(apperr::kAlreadyExists,
                            fs::Quoted(name) + " already exists in this folder. Pick another name.");
}

// A full path from the page may only name an entry of the folder it shows:
// no ".." anywhere, no NUL, and a last element that is one plain name.
std::optional<apperr::Error> badPath(const std::string& path) {
  std::string name = fs::Base(path);
  bool bad = path.find('\0') != std::string::npos || !fs::SafeSegment(name);
  // Compares whole elements between slashes, so "/a/../b" is refused while the loop lets "/a/x..y"
  // pass. The last element has no slash after it and ends at the path's size.
  for (std::size_t i = 0; !bad && i <= path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    bad = path.compare(i, j - i, "..") == 0 && j - i == 2;
    i = j + 1;
  }
  if (bad) return notAName(name);
  return std::nullopt;
}

// Entries without link resolution where the file system can skip it: a
// delete never follows links, so it need not pay two round trips each.
apperr::Result<std::vector<fs::Entry>> readNames(const base::Context& ctx, fs::FS& fsys,
                                                 const std::string& dir) {
  // Only a RemoteFS offers the cheaper listing; any other file system is read in the ordinary way.
  if (auto* remote = dynamic_cast<fs::RemoteFS*>(&fsys)) return remote->ReadNames(ctx, dir);
  return fsys.ReadDir(ctx, dir);
}

// "readme" → "README" where the server ignores case: the new name is found,
// but only because it is the old entry itself. True when both names sit in
// one folder, differ in case alone, and the folder holds no entry spelt
// exactly as the new name.
apperr::Result<bool> sameEntryNewCase(const base::Context& ctx, fs::FS& fsys,
                                      const std::string& oldPath, const std::string& newPath) {
  std::string oldName = fs::Base(oldPath), newName = fs::Base(newPath);
  // These tests need no request, so the listing is read only for a true change of case. An
  // unchanged name gives false, which RenameEntry reports as taken.
  if (oldName == newName || base::text::Lower(oldName) != base::text::Lower(newName) ||
      fs::Dir(oldPath) != fs::Dir(newPath))
    return false;
  auto entries = readNames(ctx, fsys, fs::Dir(newPath));
  if (!entries.ok()) return entries.error();
  bool oldThere = false;
  for (const auto& e : *entries) {
    // An entry spelt exactly like the new name is a different one, and renaming would collide with
    // it.
    if (e.name == newName) return false;
    oldThere = oldThere || e.name == oldName;
  }
  return oldThere;
}

// Holds references, so the context and the file system must outlive it. One Counter serves all the
// names of a summary, which makes the limit apply to their total.
struct Counter {
  const base::Context& ctx;
  fs::FS& fsys;
  DeleteSummary sum;
  int64_t visited = 0;

  // Depth first until kDeleteSummaryLimit entries have been visited.
  apperr::Status count(const std::string& dir) {
    auto entries = readNames(ctx, fsys, dir);
    if (!entries.ok()) return FileOperationError(entries.error(), "read", fs::Base(dir));
    for (const auto& e : *entries) {
      // Tested before the entry is counted: exactly kDeleteSummaryLimit files leave more false,
      // and one further entry sets it.
      if (visited >= kDeleteSummaryLimit) {
        sum.more = true;
        return {};
      }
      ++visited;
      // A link counts as one file even if it leads to a folder, since its target is not deleted
      // with it.
      if (e.isLink || !e.isDir) {
        ++sum.files;
        continue;
      }
      ++sum.folders;
      // At the limit a folder is counted but not opened, so more is set without knowing whether it
      // holds anything.
      if (visited >= kDeleteSummaryLimit) {
        sum.more = true;
        return {};
      }
      auto st = count(fs::Join({dir, e.name}));
      // Once more is set, each level returns at once and the whole walk ends.
      if (!st.ok() || sum.more) return st;
    }
    return {};
  }
};

}  // namespace

void to_json(base::Json& j, const DeleteSummary& s) {
  j = base::Json{{"files", s.files}, {"folders", s.folders}, {"more", s.more}};
}

// Only kInternal errors are reworded, with err kept as the cause; an error with another code comes
// back without the verb or the name. The verb must fit after "We couldn't" and before the quoted
// name, as "finish creating" does.
apperr::Error FileOperationError(const apperr::Error& err, const std::string& verb,
                                 const std::string& name) {
  apperr::Error rec = apperr::From(err);
  if (rec.code() != apperr::kInternal) return rec;
  return apperr::Error::New(apperr::kInternal,
                            "We couldn't " + verb + " " + fs::Quoted(name) + ". Refresh and try again.")
      .WithCause(err);
}

// The parent's cached listing is forgotten only after Mkdir succeeds; on failure the error goes
// back as the file system gave it.
apperr::Status MakeFolder(const base::Context& ctx, const PaneFS& pane, const std::string& path) {
  if (auto bad = badPath(path)) return *bad;
  auto st = pane.fs->Mkdir(ctx, path);
  if (!st.ok()) return st;
  forget(pane, fs::Dir(path));
  return {};
}

apperr::Status CreateEmptyFile(const base::Context& ctx, const PaneFS& pane,
                               const std::string& path) {
  if (auto bad = badPath(path)) return *bad;
  Limited lim(ctx, kShortLimit);
  std::string name = fs::Base(path);
  auto existing = pane.fs->Stat(lim.ctx(), path);
  if (existing.ok()) return nameTaken(name);
  // Only a clear "not found" allows the file to be created. After any other failure it is unknown
  // whether the name is free.
  if (!hasCode(existing.error(), apperr::kNotFound))
    return FileOperationError(existing.error(), "check whether you can create", name);
  auto w = pane.fs->OpenWrite(lim.ctx(), path, false);
  if (!w.ok()) return FileOperationError(w.error(), "create", name);
  auto closed = (*w)->Close();
  // Comes before the result of Close is looked at, because the file may already exist even if
  // closing failed.
  forget(pane, fs::Dir(path));
  if (!closed.ok()) return FileOperationError(closed.error(), "finish creating", name);
  return {};
}

// Refuses to replace an existing entry. The name counts as free if Stat reports it missing, or if
// what it found is the old entry under another case.
apperr::Status RenameEntry(const base::Context& ctx, const PaneFS& pane, const std::string& oldPath,
                           const std::string& newPath) {
  if (auto bad = badPath(oldPath)) return *bad;
  if (auto bad = badPath(newPath)) return *bad;
  Limited lim(ctx, kShortLimit);
  std::string newName = fs::Base(newPath);
  auto existing = pane.fs->Stat(lim.ctx(), newPath);
  if (existing.ok()) {
    auto same = sameEntryNewCase(lim.ctx(), *pane.fs, oldPath, newPath);
    if (!same.ok()) return FileOperationError(same.error(), "check the destination for", newName);
    if (!*same) return nameTaken(newName);
  } else if (!hasCode(existing.error(), apperr::kNotFound)) {
    return FileOperationError(existing.error(), "check the destination for", newName);
  }
  auto st = pane.fs->Rename(lim.ctx(), oldPath, newPath);
  if (!st.ok()) return FileOperationError(st.error(), "rename", fs::Base(oldPath));
  forget(pane, fs::Dir(oldPath));
  forget(pane, fs::Dir(newPath));
  // A moved folder takes its cached descendants' paths with it; a stale
  // record under the new name (a folder deleted earlier) is just as wrong.
  forgetTree(pane, oldPath);
  forgetTree(pane, newPath);
  return {};
}

// Counts what lies inside the named folders; the names themselves, whether files, links or
// folders, are not in the totals. If more is set, the counts are only a lower bound.
apperr::Result<DeleteSummary> SummarizeDelete(const base::Context& ctx, const PaneFS& pane,
                                              const std::string& folder,
                                              const std::vector<std::string>& names) {
  // Every name is checked before the first request goes to the server.
  for (const auto& name : names)
    if (!fs::SafeSegment(name)) return notAName(name);
  Limited lim(ctx, kDeleteLimit);
  auto entries = readNames(lim.ctx(), *pane.fs, folder);
  if (!entries.ok()) return FileOperationError(entries.error(), "read", fs::Base(folder));
  // The pointers refer into entries, which must stay unchanged while the map is in use.
  std::map<std::string, const fs::Entry*> byName;
  for (const auto& e : *entries) byName.emplace(e.name, &e);
  Counter counter{lim.ctx(), *pane.fs, {}};
  for (const auto& name : names) {
    auto it = byName.find(name);
    if (it == byName.end())
      return apperr::Error::New(apperr::kNotFound, fs::Quoted(name) +
                                                       " is no longer in this folder. Refresh and try again.");
    if (!it->second->isDir || it->second->isLink) continue;
    auto st = counter.count(fs::Join({folder, name}));
    if (!st.ok()) return st.error();
    if (counter.sum.more) break;
  }
  return counter.sum;
}

// Works in stages: check the names, look for each in a fresh listing, then remove. A bad or
// missing name is thus reported before anything is deleted.
apperr::Status DeleteEntries(const base::Context& ctx, const PaneFS& pane,
                             const std::string& folder, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  for (const auto& name : names)
    if (!fs::SafeSegment(name)) return notAName(name, ", so nothing was deleted.");
  Limited lim(ctx, kDeleteLimit);
  auto entries = readNames(lim.ctx(), *pane.fs, folder);
  if (!entries.ok()) return FileOperationError(entries.error(), "read", fs::Base(folder));
  for (const auto& name : names) {
    bool there = std::any_of(entries->begin(), entries->end(),
                             [&](const fs::Entry& e) { return e.name == name; });
    if (!there)
      return apperr::Error::New(apperr::kNotFound,
                                fs::Quoted(name) + " no longer exists in this folder. Refresh and try again.");
  }
  bool removedAny = false;
  for (const auto& name : names) {
    std::string path = fs::Join({folder, name});
    auto st = pane.fs->RemoveAll(lim.ctx(), path);
    if (!st.ok()) {
      // Names before the failing one are already gone, so the cached listing is out of date
      // despite the error. Names after it are not attempted.
      if (removedAny) forget(pane, folder);
      return FileOperationError(st.error(), "delete", name);
    }
    removedAny = true;
    // Each removed path drops its cached descendants at once, while the parent needs forgetting
    // only once, after the loop.
    forgetTree(pane, path);
  }
  forget(pane, folder);
  return {};
}

// Sends one Stat for each name and returns those found, in the order given. Any failure other than
// "not found" ends the call, because leaving the name out would make it look free.
apperr::Result<std::vector<std::string>> ExistingNames(const base::Context& ctx,
                                                       const PaneFS& pane,
                                                       const std::string& folder,
                                                       const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (!fs::SafeSegment(name)) return notAName(name);
  Limited lim(ctx, kShortLimit);
  std::vector<std::string> found;
  for (const auto& name : names) {
    auto st = pane.fs->Stat(lim.ctx(), fs::Join({folder, name}));
    if (st.ok()) {
      found.push_back(name);
    } else if (!hasCode(st.error(), apperr::kNotFound)) {
      return st.error();
    }
  }
  return found;
}

// An empty string means the user cancelled, which is not an error; a null shell is.
apperr::Result<std::string> ChooseLocalFolder(shell::Application* shell, const std::string& start) {
  auto failed = [](std::optional<apperr::Error> cause) {
    auto e = apperr::Error::New(apperr::kInternal, "We couldn't open the folder picker. Try again.");
    if (cause) e.WithCause(*cause);
    return e;
  };
  if (!shell) return failed(std::nullopt);
  shell::OpenDialogOptions o;
  o.title = "Choose a folder";
  o.canChooseFiles = false;
  o.canChooseDirectories = true;
  o.canCreateDirectories = true;
  o.showHiddenFiles = true;
  o.defaultDirectory = start;
  auto chosen = shell->OpenFileDialog(o);
  if (!chosen.ok()) {
    // A cancel can also arrive as an error, recognised only by its text, so this depends on that
    // exact wording.
    if (chosen.error().Text().find("cancelled by user") != std::string::npos) return std::string();
    return failed(chosen.error());
  }
  return chosen->cancelled() ? std::string() : *chosen->path;
}

}  // namespace fileops
