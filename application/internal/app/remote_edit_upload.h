// Writing an edited copy back over its remote file so that a failure part
// way never leaves the remote file cut short or mixed: the new content goes
// to a temporary file beside the original, which then takes the original's
// permission bits and is renamed over it. Only a server that cannot rename
// over an existing file (no posix-rename) is written in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apperr/error.h"
#include "base/context.h"
#include "fs/fs.h"
#include "transfer/job.h"

namespace app {

// How the remote file was written.
enum class UploadWay {
  kReplaced,  // temporary file beside it, renamed over it
  kInPlace,   // written straight over it (the server has no atomic rename)
};
// "replaced" or "in place", for the item and the log.
const char* UploadWayName(UploadWay way);

struct UploadBackOptions {
  // Whether the remote side renames over an existing file in one step.
  bool atomicRename = true;
  // Bytes written so far, for progress; may be null.
  std::atomic<int64_t>* bytes = nullptr;
};

// Copies the local file src (a regular file, opened without following a
// link) over the remote file dst. The remote file, when it exists, must be
// a regular file; its permission bits are kept. On failure the temporary
// file is removed and dst is as it was (in place: as far as it was written).
apperr::Result<UploadWay> UploadBack(const base::Context& ctx, fs::FS& local, fs::FS& remote,
                                     const std::string& src, const std::string& dst,
                                     const UploadBackOptions& options);

// The name of the temporary file UploadBack writes beside dst.
std::string UploadTempName(const std::string& dst);

// The copy engine as the queue sees it, with the uploads of edited copies
// (in-place upload items, which only remote edit makes) written through
// UploadBack; everything else goes to the engine it wraps. Which way the
// file was written is kept on the item (ItemFiles::wrote, Item::wrote).
class EditUploadEngine final : public transfer::Engine {
 public:
  explicit EditUploadEngine(std::shared_ptr<transfer::Engine> engine) : engine_(std::move(engine)) {}

  apperr::Result<std::vector<transfer::Planned>> Expand(const base::Context& ctx, fs::FS& src,
                                                        fs::FS& dst,
                                                        const transfer::Request& request) override;
  apperr::Result<transfer::Outcome> Copy(const base::Context& ctx, transfer::Job& job) override;

 private:
  std::shared_ptr<transfer::Engine> engine_;
};

// Whether a remote file system renames over an existing file in one step
// (an SFTP server with posix-rename; this computer's disk always).
bool RenamesAtomically(fs::FS& remote);

}  // namespace app
