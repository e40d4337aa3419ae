// The transfer queue's records: what a caller asks for, the items a request
// becomes, their states, progress reports, and the conflict question the
// copy asks when a destination file already exists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "base/json.h"

namespace transfer {

inline const std::string kUpload = "upload";      // local to remote
inline const std::string kDownload = "download";  // remote to local

// Item states as the page sees them.
inline const std::string kQueued = "queued";
inline const std::string kRunning = "running";
inline const std::string kPaused = "paused";
inline const std::string kDone = "done";
inline const std::string kFailed = "failed";
inline const std::string kCanceled = "canceled";
inline const std::string kSkipped = "skipped";

// Answers to a destination conflict.
inline const std::string kSkip = "skip";
inline const std::string kOverwrite = "overwrite";
inline const std::string kRename = "rename";
inline const std::string kResume = "resume";
inline const std::string kCancel = "cancel";

// What a caller asks for: names inside srcDir copied into dstDir.
struct Request {
  std::string sessionId;
  std::string direction;           // kUpload or kDownload
  std::string srcDir;
  std::vector<std::string> paths;  // names, not paths
  std::string dstDir;
  // Remote edit only: write the destination itself, with no partial file
  // and no conflict question.
  bool inPlace = false;
};

// The public form of one item, as "transfer:state" and Snapshot carry it.
struct Item {
  std::string id;
  std::string batchId;
  std::string sessionId;
  std::string direction;
  std::string name;  // the file's name at the destination
  std::string src;
  std::string dst;
  std::string srcDir;
  std::string dstDir;
  int64_t size = 0;
  int64_t bytes = 0;
  std::string state;
  bool waiting = false;  // a conflict question is open for it
  std::optional<apperr::Error> error;
  std::optional<base::SystemTime> startedAt;   // unset until it first runs
  std::optional<base::SystemTime> finishedAt;  // set at done, canceled, skipped
  int64_t elapsedMs = 0;
  // In-place uploads of edited files: how the remote file was written,
  // "replaced" or "in place" (ItemFiles::wrote); "" otherwise.
  std::string wrote;
};
// Keys in the page's order; error and wrote left out when absent; unset times are the
// zero time "0001-01-01T00:00:00Z".
void to_json(base::Json& j, const Item& item);

struct Progress {
  std::string id;
  int64_t bytes = 0;
  int64_t total = 0;
  double rate = 0;     // bytes per second as shown
  int64_t etaMs = -1;  // -1: cannot be estimated
};
void to_json(base::Json& j, const Progress& p);

// One side of a conflict.
struct FileInfo {
  std::string name;  // last path element
  std::string dir;
  int64_t size = 0;
  base::SystemTime modTime{};
};

// An existing destination file, as the conflict question describes it.
struct Conflict {
  std::string itemId;
  std::string batchId;
  std::string sessionId;
  std::string direction;
  FileInfo source;
  FileInfo target;
};

// The user's answer to a conflict.
struct Decision {
  std::string action;   // one of the answers above
  std::string name;     // the new name, for kRename
  bool always = false;  // apply to the rest of the batch
};

// Asks the user about a conflict; waits for the answer or the end of ctx.
using Asker = std::function<apperr::Result<Decision>(const base::Context&, const Conflict&)>;

// Where the queue reports; implemented by the application object. Calls
// arrive on queue threads, some with the queue's lock held: an
// implementation must not call back into the queue synchronously, and must
// not block.
class Events {
 public:
  virtual ~Events() = default;
  virtual void TransferState(const std::vector<Item>& items) = 0;
  virtual void TransferProgress(const std::vector<Progress>& progress) = 0;
  virtual void TransferRemoved(const std::vector<std::string>& ids) = 0;
};

}  // namespace transfer
