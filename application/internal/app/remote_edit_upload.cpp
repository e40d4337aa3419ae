#include "app/remote_edit_upload.h"

#include <chrono>
#include <limits>

#include "base/ids.h"
#include "fs/errors.h"
#include "fs/path.h"
#include "sftp/filesystem.h"

namespace app {
namespace {

constexpr uint32_t kNotRegular = fs::mode::kDir | fs::mode::kSymlink | fs::mode::kDevice |
                                 fs::mode::kNamedPipe | fs::mode::kSocket |
                                 fs::mode::kCharDevice | fs::mode::kIrregular;

// Removes a temporary file after a failure, also when ctx has ended (the
// upload was paused or its session is closing): a few seconds of its own.
void removeQuietly(fs::FS& remote, const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  (void)remote.Remove(ctx, path);
  cancel();
}

// Writes everything from in to a new writer on path, then closes it.
apperr::Result<int64_t> writeAll(const base::Context& ctx, fs::FS& remote, const std::string& path,
                                 fs::ReadStream& in) {
  auto out = remote.OpenWrite(ctx, path, false);
  if (!out.ok()) return std::move(out).error();
  auto n = (*out)->ReadFrom(ctx, in);
  auto closed = (*out)->Close();
  if (!n.ok()) return std::move(n).error();
  if (!closed.ok()) return fs::Classify(closed.error(), path);
  return *n;
}

}  // namespace

const char* UploadWayName(UploadWay way) {
  return way == UploadWay::kReplaced ? "replaced" : "in place";
}

std::string UploadTempName(const std::string& dst) {
  // A hidden name in the same folder (so the rename stays on one file
  // system), short enough for any name limit.
  return fs::Join({fs::Dir(dst), "." + fs::Base(dst).substr(0, 100) + ".shellwick-" +
                                     base::NewID().substr(0, 12)});
}

apperr::Result<UploadWay> UploadBack(const base::Context& ctx, fs::FS& local, fs::FS& remote,
                                     const std::string& src, const std::string& dst,
                                     const UploadBackOptions& options) {
  fs::SafeCopy* safe = local.SafeCopyOps();
  fs::PartialFiles* partial = remote.PartialFileOps();
  if (!safe || !partial)
    return apperr::Error::New(apperr::kInternal, apperr::kInternalMessage)
        .WithDetail("upload back needs a local file system with no-follow opens and a remote "
                    "one with lstat and chmod");

  // What stands at the destination now: a regular file keeps its bits;
  // anything else is left alone.
  std::optional<uint32_t> perm;
  auto before = partial->Lstat(ctx, dst);
  if (before.ok()) {
    if (before->isLink || (before->mode & fs::mode::kSymlink)) return fs::LinkLeftUnchanged(dst);
    if (before->mode & kNotRegular) return fs::NotAFileLeftUnchanged(dst);
    perm = before->mode & fs::mode::kPerm;
  } else if (!before.error().HasCode(apperr::kNotFound)) {
    return std::move(before).error();
  }

  auto in = safe->OpenNoFollow(ctx, src);
  if (!in.ok()) return std::move(in).error();

  if (!options.atomicRename) {
    auto n = writeAll(ctx, remote, dst, **in);
    (void)(*in)->Close();
    if (!n.ok()) return std::move(n).error();
    if (options.bytes) options.bytes->store(*n);
    return UploadWay::kInPlace;
  }

  const std::string tmp = UploadTempName(dst);
  auto n = writeAll(ctx, remote, tmp, **in);
  (void)(*in)->Close();
  apperr::Status st = n.ok() ? apperr::Status() : apperr::Status(n.error());
  // The new file takes the old one's bits before it takes its place, so
  // nobody ever sees the new content under wider rights.
  if (st.ok() && perm) st = partial->Chmod(ctx, tmp, *perm);
  if (st.ok()) st = remote.Rename(ctx, tmp, dst);
  if (!st.ok()) {
    removeQuietly(remote, tmp);
    return st.error();
  }
  if (options.bytes) options.bytes->store(*n);
  return UploadWay::kReplaced;
}

bool RenamesAtomically(fs::FS& remote) {
  if (auto* sftpFS = dynamic_cast<sftp::FileSystem*>(&remote))
    return sftpFS->SFTP()->HasExtension("posix-rename@openssh.com", "1");
  return true;
}

apperr::Result<std::vector<transfer::Planned>> EditUploadEngine::Expand(
    const base::Context& ctx, fs::FS& src, fs::FS& dst, const transfer::Request& request) {
  return engine_->Expand(ctx, src, dst, request);
}

apperr::Result<transfer::Outcome> EditUploadEngine::Copy(const base::Context& ctx, transfer::Job& job) {
  if (!job.inPlace || job.direction != transfer::kUpload) return engine_->Copy(ctx, job);
  if (auto size = job.srcFS->Stat(ctx, job.src); size.ok() && job.setSize) job.setSize(size->size);
  UploadBackOptions o;
  o.atomicRename = RenamesAtomically(*job.dstFS);
  o.bytes = job.bytes.get();
  auto way = UploadBack(ctx, *job.srcFS, *job.dstFS, job.src, job.dst, o);
  if (!way.ok()) return std::move(way).error();
  if (job.files) {
    base::MutexLock lk(job.files->mu);
    job.files->wrote = UploadWayName(*way);
  }
  return transfer::Outcome::kDone;
}

}  // namespace app
