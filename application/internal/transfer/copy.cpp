#include "transfer/copy.h"

#include <cinttypes>
#include <cstdio>

#include "base/text.h"
#include "fs/errors.h"
#include "fs/path.h"
#include "transfer/expand.h"

namespace transfer {
namespace {

using apperr::Error;
using apperr::Result;
using apperr::Status;

constexpr std::string_view kPartSuffix = ".shellwick-part";

bool NotFound(const Error& err) { return err.HasCode(apperr::kNotFound); }

// Anything with a type flag other than a folder or a link: a pipe, socket,
// device or something the file system could not name.
// The process's file creation mask, read once (umask() itself cannot be
// read without changing it, which is not safe with other threads running).
uint32_t ProcessUmask() {
  static const uint32_t mask = [] {
    uint32_t m = 022;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        unsigned v = 0;
        if (std::sscanf(line, "Umask: %o", &v) == 1) {
          m = v & 0777;
          break;
        }
      }
      std::fclose(f);
    }
    return m;
  }();
  return mask;
}

bool Special(const fs::Entry& e) {
  return (e.mode & (fs::mode::kNamedPipe | fs::mode::kSocket | fs::mode::kDevice | fs::mode::kIrregular)) != 0;
}

Error TurnedIntoFolder(const std::string& path) {
  return Error::New(apperr::kInvalidArgument,
                    path + " turned into a folder during the transfer. Start the transfer again.");
}

Error NotARegularFile(const std::string& path) {
  return Error::New(apperr::kInvalidArgument,
                    fs::Quoted(path) + " is not a regular file (a pipe, socket or device), so it was not copied.");
}

Error DestinationIsFolder(const std::string& path) {
  return Error::New(apperr::kAlreadyExists, path + " is a folder, not a file. Choose another destination.");
}

Error InvalidAction() { return Error::New(apperr::kInvalidArgument, "Choose a valid action for the existing file."); }

Error StoppedEarly(int64_t bytes, int64_t size) {
  char msg[160];
  std::snprintf(msg, sizeof msg,
                "The transfer stopped before it finished (%" PRId64 " of %" PRId64 " bytes). Please retry the transfer.",
                bytes, size);
  return Error::New(apperr::kInternal, msg);
}

// What the user sees when reading or writing stopped: the connection's end
// said as such, anything else about the remote file.
Error StreamFailure(const Error& err, const std::string& remotePath) {
  if (err.IsRecord()) return err;
  if (err.HasCode(fs::kErrDisconnected))
    return Error::New(apperr::kSessionLost,
                      "The connection to the server was lost, so the transfer stopped. Reconnect and retry the "
                      "transfer; it continues where it stopped.")
        .WithCause(err);
  return fs::Classify(err, remotePath);
}

fs::SafeCopy* LocalAids(Job& job) {
  auto& local = job.direction == kDownload ? job.dstFS : job.srcFS;
  return local->SafeCopyOps();
}

// Hands every write to dst and counts it on the item, so the progress
// ticker sees bytes as they go out.
class CountingWriter final : public fs::WriteCloser {
 public:
  CountingWriter(fs::WriteCloser& dst, std::atomic<int64_t>& bytes) : dst_(dst), bytes_(bytes) {}
  Status Write(std::string_view data) override {
    auto st = dst_.Write(data);
    if (st.ok()) bytes_.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
    return st;
  }
  Result<int64_t> ReadFrom(const base::Context& ctx, fs::ReadStream& src) override {
    return src.WriteTo(ctx, *this, INT64_MAX);
  }
  Status Close() override { return dst_.Close(); }
  int64_t Committed() const override { return dst_.Committed(); }

 private:
  fs::WriteCloser& dst_;
  std::atomic<int64_t>& bytes_;
};

// A link where the copy needs a folder below the chosen destination.
Error LinkInTheWay(const std::string& folder) {
  return Error::New(apperr::kInvalidArgument,
                    "\u201c" + fs::Base(folder) +
                        "\u201d in the destination is a link, and Shellwick never writes through links "
                        "below the folder you chose. Remove the link or choose another destination.")
      .WithDetail(folder);
}

// Makes sure folder exists on fs, creating what is missing; each folder is
// checked once per batch, one at a time (dirs.mu is held throughout).
// Folders below the chosen destination are looked at without following
// links, so a link there never takes the copy somewhere else.
Status EnsureFolderLocked(const base::Context& ctx, fs::FS& fs, BatchDirs& dirs, const std::string& folder)
    REQUIRES(dirs.mu) {
  if (dirs.verified.count(folder)) return {};
  fs::PartialFiles* noFollow = nullptr;
  if (!dirs.root.empty() && folder != dirs.root && folder.rfind(dirs.root + "/", 0) == 0)
    noFollow = fs.PartialFileOps();
  auto look = [&]() { return noFollow ? noFollow->Lstat(ctx, folder) : fs.Stat(ctx, folder); };
  auto st = look();
  if (st.ok()) {
    if (noFollow && st->isLink) return LinkInTheWay(folder);
    if (!st->isDir)
      return Error::New(apperr::kAlreadyExists,
                        folder + " is a file, not a folder. Rename it or choose another destination.");
  } else {
    const std::string parent = fs::Dir(folder);
    if (parent != folder)
      if (auto up = EnsureFolderLocked(ctx, fs, dirs, parent); !up.ok()) return up;
    auto made = fs.Mkdir(ctx, folder);
    if (!made.ok()) {
      // Made by someone else meanwhile: fine when it is a folder.
      auto again = look();
      if (again.ok() && noFollow && again->isLink) return LinkInTheWay(folder);
      if (!made.error().HasCode(apperr::kAlreadyExists) && (!again.ok() || !again->isDir)) return made;
    }
  }
  dirs.verified.insert(folder);
  return {};
}

Status EnsureFolder(const base::Context& ctx, fs::FS& fs, BatchDirs& dirs, const std::string& folder) {
  base::MutexLock lk(dirs.mu);
  return EnsureFolderLocked(ctx, fs, dirs, folder);
}

// Renames the finished partial file over the destination. A server without
// posix-rename answers a plain rename onto an existing file with a generic
// failure: when replacing was asked for and the destination, not followed,
// is a regular file, it is removed and the rename tried again.
Status Finish(const base::Context& ctx, fs::FS& dst, fs::PartialFiles* aids, const std::string& partial,
              const std::string& target, bool replace) {
  auto renamed = dst.Rename(ctx, partial, target);
  if (renamed.ok() || !replace || !aids) return renamed;
  auto there = aids->Lstat(ctx, target);
  if (!there.ok() || there->isDir || there->isLink || Special(*there)) return renamed;
  if (auto gone = dst.Remove(ctx, target); !gone.ok() && !NotFound(gone.error())) return gone;
  return dst.Rename(ctx, partial, target);
}

// Cuts a file a stopped run wrote back to the length known to be written,
// so what stays on disk has no hole. Best effort: the connection may be
// gone, and the next run cuts again before it writes.
void CutBack(fs::PartialFiles* aids, const std::string& path, int64_t committed) {
  if (!aids || committed < 0) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  auto w = aids->OpenAt(ctx, path, committed);
  if (w.ok()) (void)(*w)->Close();
  cancel();
}

}  // namespace

std::string OriginURL(const std::string& user, const std::string& host, int port, const std::string& path) {
  auto encode = [](const std::string& s, bool keepSlash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
      if (plain) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string p = path.starts_with("/") ? path : "/" + path;
  return "sftp://" + encode(user, false) + "@" + h + ":" + std::to_string(port) + encode(p, true);
}

Result<std::vector<Planned>> CopyEngine::Expand(const base::Context& ctx, fs::FS& src, fs::FS& dst,
                                                const Request& request) {
  return ExpandRequest(ctx, src, dst, request);
}

std::string CopyEngine::leftoverKey(const Job& job) const {
  // A download's file is its local path; an upload's is the path on the
  // server, which outlives the session that wrote it.
  if (job.direction == kDownload) return "download\n" + job.dst;
  std::string where = origin_ ? origin_(job.sessionId, "/") : job.sessionId;
  return "upload\n" + where + "\n" + job.dst;
}

void CopyEngine::keepLeftover(const Job& job) {
  {
    base::MutexLock lk(job.files->mu);
    if (job.files->partial.empty()) return;
  }
  base::MutexLock lk(mu_);
  leftovers_[leftoverKey(job)] = job.files;
}

// Another item's partial file for this destination, started from the same
// source, taken over by this item; null when there is none.
std::shared_ptr<ItemFiles> CopyEngine::takeLeftover(const Job& job, const SourceStamp& stamp) {
  std::shared_ptr<ItemFiles> other;
  {
    base::MutexLock lk(mu_);
    auto it = leftovers_.find(leftoverKey(job));
    if (it == leftovers_.end()) return nullptr;
    other = it->second.lock();
    if (!other || other == job.files) {
      leftovers_.erase(it);
      return nullptr;
    }
  }
  base::MutexLock lk(other->mu);
  if (other->partial.empty() || other->partialOf != stamp) return nullptr;
  if (other->staging && !other->staging->Intact()) return nullptr;
  return other;
}

Result<std::string> CopyEngine::conflictAction(const base::Context& ctx, Job& job, const fs::Entry& source) {
  fs::FS& dst = *job.dstFS;
  const SourceStamp stamp{source.size, source.modTime};
  for (;;) {
    {
      base::MutexLock lk(job.files->mu);
      if (!job.files->action.empty()) return job.files->action;
    }
    Conflict c{job.itemId, job.batchId, job.sessionId, job.direction,
               FileInfo{fs::Base(job.src), fs::Dir(job.src), source.size, source.modTime}, FileInfo{}};
    std::shared_ptr<ItemFiles> leftover;
    auto there = dst.Stat(ctx, job.dst);
    if (there.ok()) {
      if (there->isDir) return DestinationIsFolder(job.dst);
      c.target = FileInfo{fs::Base(job.dst), fs::Dir(job.dst), there->size, there->modTime};
    } else if (!NotFound(there.error())) {
      return there.error();
    } else {
      bool ownPartial;
      {
        base::MutexLock lk(job.files->mu);
        ownPartial = !job.files->partial.empty();
      }
      if (!ownPartial) leftover = takeLeftover(job, stamp);
      if (!leftover) return std::string();  // nothing in the way
      // The question shows the partial file, with the length that can be
      // continued.
      base::MutexLock lk(leftover->mu);
      c.target = FileInfo{fs::Base(leftover->partial), fs::Dir(leftover->partial), leftover->written, source.modTime};
    }

    auto answer = job.ask(ctx, c);
    if (!answer.ok()) return answer.error();
    const std::string& action = answer->action;
    if (action == kRename) {
      std::string name(base::text::Trim(answer->name, base::text::kAsciiSpace));
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
          name.find('\\') != std::string::npos)
        return Error::New(apperr::kInvalidArgument, "Choose a valid file name without path separators.");
      if (name == fs::Base(job.dst)) return Error::New(apperr::kInvalidArgument, "Choose a different file name.");
      std::string renamed = fs::Join({fs::Dir(job.dst), name});
      // Another item writing there: ask again, as if that name existed.
      if (!job.rename(renamed)) continue;
      // A partial file of the old name will not be continued.
      DiscardPartial(ctx, dst, *job.files);
      job.dst = renamed;
      continue;
    }
    if (action != kOverwrite && action != kResume && action != kSkip && action != kCancel) return InvalidAction();
    if (leftover && action == kResume) {
      // Take the other item's partial file over; from now on it is this
      // item's to continue or remove.
      std::optional<fs::PrivateDir> staging;
      std::string partial;
      int64_t written;
      {
        base::MutexLock lk(leftover->mu);
        if (leftover->partial.empty() || leftover->partialOf != stamp) continue;  // gone meanwhile
        staging = std::move(leftover->staging);
        leftover->staging.reset();
        partial = std::move(leftover->partial);
        leftover->partial.clear();
        leftover->partialOf.reset();
        written = leftover->written;
        leftover->written = 0;
      }
      base::MutexLock lk(job.files->mu);
      job.files->staging = std::move(staging);
      job.files->partial = std::move(partial);
      job.files->partialOf = stamp;
      job.files->written = written;
    }
    base::MutexLock lk(job.files->mu);
    job.files->action = action;
    return action;
  }
}

Result<Outcome> CopyEngine::Copy(const base::Context& ctx, Job& job) {
  fs::FS& src = *job.srcFS;
  fs::FS& dst = *job.dstFS;
  fs::PartialFiles* aids = dst.PartialFileOps();

  // 1. What is there now; only a regular file is ever opened.
  auto source = src.Stat(ctx, job.src);
  if (!source.ok()) return source.error();
  if (source->isDir) return TurnedIntoFolder(job.src);
  if (Special(*source)) return NotARegularFile(job.src);
  const int64_t size = source->size;
  const SourceStamp stamp{size, source->modTime};
  job.setSize(size);

  // 2. The destination folder.
  if (job.inPlace) {
    auto parent = dst.Stat(ctx, fs::Dir(job.dst));
    if (!parent.ok() || !parent->isDir)
      return Error::New(apperr::kNotFound, "The folder for \u201c" + fs::Base(job.dst) +
                                               "\u201d no longer exists, so the transfer was stopped. Open the file again.");
  } else if (auto made = EnsureFolder(ctx, dst, *job.dirs, fs::Dir(job.dst)); !made.ok()) {
    return made.error();
  }

  // 3. What to do about an existing destination.
  std::string action = kOverwrite;
  if (!job.inPlace) {
    auto a = conflictAction(ctx, job, *source);
    if (!a.ok()) return a.error();
    action = *a;
  }
  if (action == kSkip) return Outcome::kSkipped;
  if (action == kCancel) {
    job.cancelBatch();
    return Outcome::kCanceled;
  }

  // 4. The file to write and where to start.
  std::string target = job.dst;  // the file the data goes into
  // An edited file goes back to the server through a partial file renamed
  // over the original where the server replaces in one step, so a failed
  // upload never leaves it cut short; elsewhere it is written in place.
  bool partial = !job.inPlace || (job.direction == kUpload && aids && aids->ReplacesInOneStep());
  int64_t offset = 0;
  std::unique_ptr<fs::WriteCloser> out;
  std::optional<fs::Entry> existing;
  if (!job.inPlace && action == kResume) {
    auto there = dst.Stat(ctx, job.dst);
    if (there.ok()) {
      // Continuing the destination itself.
      if (there->isDir) return DestinationIsFolder(job.dst);
      if (there->size >= size)
        return Error::New(apperr::kInvalidArgument,
                          "This transfer cannot be resumed because the destination file is not smaller than the "
                          "source. Choose to overwrite or skip the file instead.");
      if (!aids) return Error::New(apperr::kInternal, apperr::kInternalMessage);
      partial = false;
      offset = there->size;
    } else if (!NotFound(there.error())) {
      return there.error();
    }
    // Otherwise the answer was about a partial file this item took over.
  }
  if (partial) {
    if (auto* local = dst.SafeCopyOps()) {
      // Downloads write inside a private folder of the destination folder.
      std::optional<fs::PrivateDir> staging;
      {
        base::MutexLock lk(job.files->mu);
        if (job.files->staging && job.files->staging->Intact()) staging = job.files->staging;
      }
      if (!staging) {
        auto made = local->MkdirPrivate(ctx, fs::Dir(job.dst));
        if (!made.ok()) return made.error();
        staging = *made;
        base::MutexLock lk(job.files->mu);
        job.files->staging = staging;
        job.files->partial.clear();
        job.files->partialOf.reset();
        job.files->written = 0;
      }
      target = fs::Join({staging->Path(), fs::Base(job.dst) + std::string(kPartSuffix)});
    } else {
      target = job.dst + std::string(kPartSuffix);
    }
    // Continue only this item's own partial file of the same source, from
    // the length its writes reached without a gap.
    base::MutexLock lk(job.files->mu);
    if (job.files->partial == target && job.files->partialOf == stamp && job.files->written > 0 &&
        job.files->written < size)
      offset = job.files->written;
  }

  // 5. Open both ends.
  if (offset > 0) {
    auto w = aids->OpenAt(ctx, target, offset);
    if (!w.ok()) {
      // The partial file is gone or was replaced: start over.
      if (!partial) return w.error();
      offset = 0;
    } else {
      out = std::move(*w);
    }
  }
  if (!out) {
    auto w = dst.OpenWrite(ctx, target, false);
    if (!w.ok()) return w.error();
    out = std::move(*w);
  }
  if (partial) {
    base::MutexLock lk(job.files->mu);
    job.files->partial = target;
    job.files->partialOf = stamp;
    job.files->written = offset;
  }
  job.bytes->store(offset);
  // The source's time goes on with the close (a rename keeps it), saving a
  // request per file on the server.
  const bool timedAtClose = out->SetTimesOnClose(source->modTime);

  Result<std::unique_ptr<fs::ReadStream>> in = Error::Plain("not opened");
  fs::SafeCopy* local = LocalAids(job);
  if (job.inPlace && job.direction == kUpload && local)
    in = local->OpenNoFollow(ctx, job.src);  // a link placed where the edited copy was is refused
  else
    in = src.Open(ctx, job.src);
  if (!in.ok()) {
    (void)out->Close();
    return in.error();
  }
  if (offset > 0) {
    if (auto at = (*in)->Seek(offset, SEEK_SET); !at.ok()) {
      (void)out->Close();
      (void)(*in)->Close();
      return at.error();
    }
  }

  // 6. Copy a snapshot of the source's size. The streams honour ctx, so a
  // pause or cancel returns promptly from a blocked request.
  CountingWriter counted(*out, *job.bytes);
  auto copied = (*in)->WriteTo(ctx, counted, size - offset);
  (void)(*in)->Close();
  auto closed = out->Close();
  const int64_t committed = out->Committed();
  Status result;
  if (!copied.ok())
    result = copied.error();
  else if (!closed.ok())
    result = closed;
  if (partial) {
    base::MutexLock lk(job.files->mu);
    job.files->written = committed < 0 ? 0 : committed;
  }
  if (auto err = ctx.Err()) result = *err;
  else if (!result.ok()) result = StreamFailure(result.error(), job.direction == kUpload ? job.dst : job.src);
  if (!result.ok()) {
    if (target != job.dst || !job.inPlace) CutBack(aids, target, committed);
    if (partial) keepLeftover(job);
    return result.error();
  }

  const int64_t done = job.bytes->load();
  if (done != size) {
    if (partial) keepLeftover(job);
    return StoppedEarly(done, size);
  }

  // 7. Put the finished file in place.
  if (partial) {
    // A replaced file keeps its permission bits (a 0600 file stays 0600);
    // none was there when the conflict check looked (no action). A new
    // download takes the remote file's bits as the user's umask allows, as
    // sftp does, so a script stays runnable; the partial file stayed 0600
    // while it was written.
    if (aids && !action.empty()) {
      auto old = aids->Lstat(ctx, job.dst);
      if (old.ok() && !old->isDir && !old->isLink && !Special(*old))
        (void)aids->Chmod(ctx, target, old->mode & fs::mode::kPerm);
    } else if (aids && job.direction == kDownload && !job.inPlace) {
      (void)aids->Chmod(ctx, target, source->mode & 0777 & ~ProcessUmask());
    }
    if (auto st = Finish(ctx, dst, aids, target, job.dst, job.inPlace || action == kOverwrite || action == kResume);
        !st.ok())
      return st.error();
    std::optional<fs::PrivateDir> staging;
    {
      base::MutexLock lk(job.files->mu);
      staging = std::move(job.files->staging);
      job.files->staging.reset();
      job.files->partial.clear();
      job.files->partialOf.reset();
      job.files->written = 0;
    }
    if (staging && staging->Intact()) (void)dst.RemoveAll(ctx, staging->Path());
  }
  if (job.direction == kDownload && local && origin_) {
    std::string url = origin_(job.sessionId, job.src);
    if (!url.empty()) (void)local->MarkDownloaded(ctx, job.dst, url);  // not every file system has xattrs
  }
  if (!timedAtClose) (void)dst.Chtimes(ctx, job.dst, source->modTime);
  if (job.inPlace && job.direction == kUpload) {
    // The transfer panel says how an edited file went back.
    base::MutexLock lk(job.files->mu);
    job.files->wrote = partial ? "replaced" : "in place";
  }
  return Outcome::kDone;
}

}  // namespace transfer
