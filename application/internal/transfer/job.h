// The seam between the transfer queue and the copy engine: what the queue
// hands the engine to expand a request and to run one item, and what the
// engine gives back.
//
// Thread rules. Expand runs on the caller of Queue::Enqueue, Copy on the
// item's own run task; the queue holds none of its locks during either.
// The callbacks in Job take the queue's lock briefly and may be called from
// the run task only. Copy must return promptly once its context is done
// (pause, cancel, session closed, program exit): close the streams so a
// blocked read or write returns. The queue takes ItemFiles::mu inside its own
// lock, so the engine must not hold ItemFiles::mu while it calls back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "base/mutex.h"
#include "fs/fs.h"
#include "transfer/types.h"

namespace transfer {

// One file a request expands to.
struct Planned {
  std::string name;  // last element of dst
  std::string src;
  std::string dst;
  int64_t size = 0;
};

// The destination folders the items of one batch have verified or created.
// Shared by the batch's items; the queue empties it after a failed run so a
// retry checks the folders again.
struct BatchDirs {
  // The destination folder the user chose. It may itself be a link; no
  // folder below it is written through one.
  std::string root;
  // Held while a folder is checked or made, so a batch makes its folders one
  // at a time.
  base::Mutex mu;
  std::set<std::string> verified GUARDED_BY(mu);

  void Clear() {
    base::MutexLock lk(mu);
    verified.clear();
  }
};

// The size and modification time of the source a partial file was started
// from; a later run resumes only while the source still matches.
struct SourceStamp {
  int64_t size = 0;
  base::SystemTime modTime{};
  bool operator==(const SourceStamp&) const = default;
};

// What the engine keeps on one item from run to run. The engine writes it
// during Copy; the queue reads it to remove the item's leftovers and clears
// the remembered answer on Retry.
struct ItemFiles {
  base::Mutex mu;
  // The conflict answer given for this item, reused by later runs so an
  // answer given before a pause stays valid; "" when none.
  std::string action GUARDED_BY(mu);
  // Downloads: the private folder the partial file is written in.
  std::optional<fs::PrivateDir> staging GUARDED_BY(mu);
  // The partial file this item created and has not yet renamed or removed;
  // "" when none. Only the item that created a partial file removes it.
  std::string partial GUARDED_BY(mu);
  std::optional<SourceStamp> partialOf GUARDED_BY(mu);
  // How much of the partial file is known to be written without a gap: the
  // resume offset. Writes completing out of order never raise it past a hole.
  int64_t written GUARDED_BY(mu) = 0;
  // How an in-place upload wrote its destination: "replaced" (a temporary
  // file renamed over it) or "in place"; "" for every other copy.
  std::string wrote GUARDED_BY(mu);
};

// Removes what ItemFiles records: the staging folder with everything in it
// (only while it is still the folder that was made), else the partial file.
// Forgets the records. Failures are ignored. The queue calls this only while
// it holds the item's destination for it, so no other item writes there.
void DiscardPartial(const base::Context& ctx, fs::FS& dst, ItemFiles& files);
// True while files records a staging folder or a partial file.
bool HasPartial(ItemFiles& files);

// How a copy ended when it did not fail.
enum class Outcome {
  kDone,
  kSkipped,   // the user chose to skip an existing destination
  kCanceled,  // the user answered "cancel"; the engine has called cancelBatch
};

// One run of one item.
struct Job {
  std::string itemId;
  std::string batchId;
  std::string sessionId;
  std::string direction;
  bool inPlace = false;
  std::string src;
  std::string dst;  // Rename below changes it
  std::shared_ptr<fs::FS> srcFS;
  std::shared_ptr<fs::FS> dstFS;
  std::shared_ptr<BatchDirs> dirs;
  std::shared_ptr<ItemFiles> files;
  // Bytes copied so far, a resumed offset included; read by the progress
  // ticker without a lock.
  std::shared_ptr<std::atomic<int64_t>> bytes;

  // Records the source's size as the copy found it.
  std::function<void(int64_t size)> setSize;
  // Asks about an existing destination through the queue: one question at
  // a time across the queue, the batch's "for all" answer reused, the item
  // shown as waiting meanwhile. Returns the context's error when it ends.
  Asker ask;
  // Moves the item to a new destination path after a "rename" answer. False
  // when another item holds that destination: nothing changed, and the
  // engine asks again as if the new name existed too.
  std::function<bool(const std::string& newDst)> rename;
  // Cancels every item of the batch, this one included ("cancel" answer).
  std::function<void()> cancelBatch;
};

// The copy engine as the queue uses it.
class Engine {
 public:
  virtual ~Engine() = default;
  // The files a request copies: every name looked up, folders walked (links
  // to folders left out), one Planned per file in request order; empty
  // folders give nothing. An error stops the whole request.
  virtual apperr::Result<std::vector<Planned>> Expand(const base::Context& ctx, fs::FS& src,
                                                      fs::FS& dst, const Request& request) = 0;
  // Copies one item; an error ends it "failed".
  virtual apperr::Result<Outcome> Copy(const base::Context& ctx, Job& job) = 0;
};

}  // namespace transfer
