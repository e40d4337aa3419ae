// Opening and editing remote files in local applications. A remote file is
// downloaded through the transfer queue into a private folder of its own;
// once the download is done the copy is opened, and when it is being edited
// a watcher uploads every save back through the queue.
//
// A copy is used, uploaded or deleted only while its folder is still the
// very folder made for it (fs::PrivateDir::Intact), so nothing can be led
// through a link someone put in its place.
//
// Thread rules: bound calls, the queue's events and the watchers meet at
// mu_, which guards the two tables only. It is never held while talking to
// the queue, starting an application, asking the user or waiting for a
// watcher. TransferState runs with the queue's lock held, so everything slow
// it causes runs on new tasks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "fs/fs.h"
#include "transfer/types.h"

namespace openwith {

// The payload of "file:edited": a problem with an opened or edited file.
struct FileEdited {
  std::string sessionId;
  std::string path;  // the remote path
  std::string name;  // its last element
  std::string error;  // the message to show
};
void to_json(base::Json& j, const FileEdited& e);

// Makes a new folder only this user may enter (mkdtemp, mode 0700) named
// "shellwick-edit-<random>" under root, and records its identity. An empty
// root means $XDG_RUNTIME_DIR when it names a folder, else the system's
// temporary folder.
apperr::Result<fs::PrivateDir> MakeEditDir(const std::string& root = "");
// Removes dir with everything in it, only while it is still that folder.
void RemoveEditDir(const fs::PrivateDir& dir);

// One version of a local copy: a save changes at least one of these.
struct EditStamp {
  int64_t mtimeNs = 0;
  int64_t size = 0;
  uint64_t ino = 0;  // an editor that saves by replacing the file makes a new one
  bool operator==(const EditStamp&) const = default;
};

class EditManager {
 public:
  using TransferFS = std::function<apperr::Result<std::shared_ptr<fs::FS>>(
      const base::Context& ctx, const std::string& sessionId)>;
  // Queues a transfer with no time limit; returns its batch id.
  using Enqueue = std::function<apperr::Result<std::string>(const transfer::Request& request)>;
  // Opens a local file: edit or open, choosing the application or not.
  using OpenLocal = std::function<apperr::Status(const base::Context& ctx, const std::string& path,
                                                 bool edit, bool choose)>;

  struct Options {
    TransferFS transferFS;
    Enqueue enqueue;
    OpenLocal open;
    std::function<void(const FileEdited&)> emit;
    std::string tempRoot;  // see MakeEditDir
    // How often a watcher looks at its copy; a save is uploaded once it has
    // been unchanged for one interval.
    std::chrono::milliseconds tick{150};
  };

  explicit EditManager(Options options);
  ~EditManager();  // CloseAll

  // Downloads the remote file, then opens it; Edit and EditWith also watch
  // the copy and upload every save. A file already being edited is opened
  // again from its copy without a new download.
  apperr::Status Open(const base::Context& ctx, const std::string& sessionId, const std::string& path);
  apperr::Status OpenWith(const base::Context& ctx, const std::string& sessionId,
                          const std::string& path);
  apperr::Status Edit(const base::Context& ctx, const std::string& sessionId, const std::string& path);
  apperr::Status EditWith(const base::Context& ctx, const std::string& sessionId,
                          const std::string& path);

  // Every item of every "transfer:state" event. Runs under the queue's lock:
  // never calls the queue, never blocks.
  void TransferState(const transfer::Item& item);
  // Items the queue forgot ("transfer:removed"): their pending downloads go.
  void TransferRemoved(const std::vector<std::string>& itemIds);

  // The session failed or was disconnected: its copies are closed.
  void CloseSession(const std::string& sessionId);
  // Program exit: every copy is closed and nothing opens afterwards.
  void CloseAll();

  // The local copy of a remote file, while one is kept ("" when none).
  std::string CopyPath(const std::string& sessionId, const std::string& path);

 private:
  using Key = std::pair<std::string, std::string>;  // session id, remote path
  struct Pending;
  struct Copy;
  struct Watch;

  // What a new open of key joins instead of downloading: a watched copy
  // (returned), or a download under way, which takes the wishes (a null
  // copy). A download that stalled (failed, paused) is dropped so a new
  // one starts; nothing to join gives nullopt.
  std::optional<std::shared_ptr<Copy>> joinLocked(const Key& key, bool watch, bool choose)
      REQUIRES(mu_);
  apperr::Status openRemote(const base::Context& ctx, const std::string& sessionId,
                            const std::string& path, bool watch, bool choose);
  // Opens an existing copy with the flags (no download).
  apperr::Status openCopy(const base::Context& ctx, const std::shared_ptr<Copy>& copy, bool edit,
                          bool choose);
  void downloaded(const std::shared_ptr<Pending>& p);
  void startWatch(const std::shared_ptr<Copy>& copy, EditStamp first);
  void watchLoop(const base::Context& ctx, std::shared_ptr<Copy> copy, EditStamp baseline);
  // Queues the upload of the copy's current version.
  void upload(const std::shared_ptr<Copy>& copy, const EditStamp& stamp);
  void stopWatch(const std::shared_ptr<Copy>& copy);
  void closeCopies(const std::function<bool(const Key&)>& match, bool closeManager);
  // Whether a save of the copy has not reached the server yet.
  bool unsaved(const std::shared_ptr<Copy>& copy);
  void report(const Key& key, std::string message);
  void go(std::function<void(const base::Context&)> fn);

  const Options opt_;

  base::Mutex mu_;
  std::map<Key, std::shared_ptr<Copy>> copies_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);  // by local path
  bool closed_ GUARDED_BY(mu_) = false;

  // Watchers and the work TransferState hands off.
  base::TaskGroup tasks_;
};

}  // namespace openwith
