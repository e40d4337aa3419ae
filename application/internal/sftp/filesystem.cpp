#include "sftp/filesystem.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include "fs/errors.h"
#include "fs/path.h"
#include "sftp/channel.h"

namespace sftp {

using apperr::Error;
using apperr::Result;
using apperr::Status;

namespace {

// Bytes per read and write request: what every server takes (OpenSSH's
// limit is 255 KiB), and the unit the transfer engine pipelines.
constexpr uint32_t kChunk = 32 * 1024;
// Reads and writes where the server's limits allow: a quarter of the
// requests for the same bytes, as on a fast link the requests, not the
// bytes, cost the time.
constexpr uint32_t kLargeChunk = 128 * 1024;
// Bytes one stream keeps in flight before it waits for the oldest, as
// OpenSSH's sftp does with 64 requests of 32 KiB: enough to keep a loopback
// or LAN link busy through its round trips, 2 MiB per file in memory.
constexpr std::size_t kBytesAhead = 2 * 1024 * 1024;
// Links resolved at once by ResolveLinks; each costs two requests.
constexpr std::size_t kLinksAhead = 32;

// The server answered (as opposed to the request not getting an answer):
// only such failures are worth remembering.
bool ServerAnswered(const Error& err) {
  for (const auto& code : {kErrNoSuchFile, kErrPermissionDenied, kErrFailure, kErrBadMessage, kErrUnsupported})
    if (err.HasCode(code)) return true;
  return false;
}

// A NUL would end the path early on the server, naming another file.
std::optional<Error> BadPath(const std::string& path) {
  if (path.find('\0') == std::string::npos) return std::nullopt;
  return Error::New(apperr::kInvalidArgument, "A file name can't contain a NUL character.");
}

Status Mapped(const Status& st, const std::string& path) {
  if (st.ok()) return st;
  return fs::Classify(ToFSError(st.error()), path);
}

// Reads a remote file from a position, one request at a time.
class Reader : public fs::ReadStream {
 public:
  Reader(base::Context ctx, std::shared_ptr<Client> c, std::string handle, uint32_t chunk)
      : ctx_(std::move(ctx)), c_(std::move(c)), handle_(std::move(handle)), chunk_(chunk) {}
  ~Reader() override { (void)Close(); }
  Result<std::size_t> Read(char* buf, std::size_t max) override {
    auto got = c_->Read(ctx_, handle_, static_cast<uint64_t>(offset_),
                        static_cast<uint32_t>(std::min<std::size_t>(max, chunk_)));
    if (!got.ok()) return ToFSError(got.error());
    std::copy(got->begin(), got->end(), buf);
    offset_ += static_cast<int64_t>(got->size());
    return got->size();
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = 0;
    if (whence == SEEK_CUR) base = offset_;
    if (whence == SEEK_END) {
      auto st = c_->Fstat(ctx_, handle_);
      if (!st.ok()) return ToFSError(st.error());
      base = static_cast<int64_t>(st->size);
    }
    if (base + offset < 0) return Error::Plain("sftp: seek before the start of the file");
    offset_ = base + offset;
    return offset_;
  }
  // Does not wait for the answer, a round trip per file copied: the server
  // handles requests in order, so the handle is gone before anything sent
  // later is looked at, and a file only read loses nothing if its close
  // fails.
  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    (void)c_->CloseAsync(handle_);
    return {};
  }
  // Keeps kBytesAhead in reads in flight and hands their data to dst in file
  // order. A short answer is asked again for the rest before anything
  // later is written; an empty one is the end of the file.
  Result<int64_t> WriteTo(const base::Context& ctx, fs::WriteCloser& dst, int64_t limit) override {
    struct Ask {
      int64_t offset;
      uint32_t len;
      Future<std::string> reply;
    };
    std::deque<Ask> ahead;
    const int64_t end = offset_ + limit;
    int64_t next = offset_;
    auto fill = [&] {
      while (ahead.size() < kBytesAhead / chunk_ && next < end) {
        auto len = static_cast<uint32_t>(std::min<int64_t>(chunk_, end - next));
        ahead.push_back({next, len, c_->ReadAsync(handle_, static_cast<uint64_t>(next), len)});
        next += len;
      }
    };
    int64_t copied = 0;
    fill();
    while (!ahead.empty()) {
      Ask a = std::move(ahead.front());
      ahead.pop_front();
      // Answers still in flight when this returns land in their own slots
      // and are dropped.
      auto got = a.reply.Wait(ctx);
      if (!got.ok()) return ToFSError(got.error());
      if (got->empty()) break;
      if (auto st = dst.Write(*got); !st.ok()) return st.error();
      auto n = static_cast<int64_t>(got->size());
      copied += n;
      offset_ += n;
      if (n < a.len) {
        auto rest = a.len - static_cast<uint32_t>(n);
        ahead.push_front({a.offset + n, rest, c_->ReadAsync(handle_, static_cast<uint64_t>(a.offset + n), rest)});
      }
      fill();
    }
    return copied;
  }

 private:
  base::Context ctx_;
  std::shared_ptr<Client> c_;
  std::string handle_;
  const uint32_t chunk_;
  int64_t offset_ = 0;
  bool closed_ = false;
};

// Writes a remote file from a position with up to kBytesAhead in requests in
// flight; the first failure is reported by the next call and by Close.
// Confirmations are taken oldest first, so Committed grows only over a
// prefix of the file with no gap; a server may well have written later
// blocks of a cut-off copy, but nothing below Committed is missing.
class Writer : public fs::WriteCloser {
 public:
  Writer(base::Context ctx, std::shared_ptr<Client> c, std::string handle, uint64_t offset, uint32_t chunk)
      : ctx_(std::move(ctx)), c_(std::move(c)), handle_(std::move(handle)), chunk_(chunk), offset_(offset),
        committed_(static_cast<int64_t>(offset)) {}
  ~Writer() override { (void)Close(); }
  Status Write(std::string_view data) override {
    if (failed_) return *failed_;
    for (std::size_t at = 0; at < data.size(); at += chunk_) {
      auto part = data.substr(at, chunk_);
      inFlight_.push_back({part.size(), c_->WriteAsync(handle_, offset_, part)});
      offset_ += part.size();
      if (inFlight_.size() >= kBytesAhead / chunk_ && !WaitOldest()) return *failed_;
    }
    return {};
  }
  int64_t Committed() const override { return committed_; }
  Result<int64_t> ReadFrom(const base::Context& ctx, fs::ReadStream& src) override {
    std::string buf(chunk_, '\0');
    int64_t total = 0;
    for (;;) {
      if (ctx.Done()) return *ctx.Err();
      auto n = src.Read(buf.data(), buf.size());
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      if (auto st = Write(std::string_view(buf.data(), *n)); !st.ok()) return st.error();
      total += static_cast<int64_t>(*n);
    }
    while (!inFlight_.empty())
      if (!WaitOldest()) return *failed_;
    return total;
  }
  bool SetTimesOnClose(base::SystemTime t) override {
    times_ = t;
    return true;
  }
  Status Close() override {
    if (closed_) return failed_ ? Status(*failed_) : Status();
    closed_ = true;
    while (!inFlight_.empty()) WaitOldest();
    // The times go in the same round trip as the close, after every write
    // is confirmed (a write would move them again). Setting them is best
    // effort, as a setstat on the path would be.
    std::optional<Future<Done>> timed;
    if (times_ && !failed_) {
      Attrs a;
      a.flags = kAttrAcModTime;
      a.atime = a.mtime = static_cast<uint32_t>(std::chrono::system_clock::to_time_t(*times_));
      timed = c_->FsetstatAsync(handle_, a);
    }
    auto st = c_->CloseHandle(ctx_, handle_);
    if (timed) (void)timed->Wait(ctx_);
    if (!failed_ && !st.ok()) failed_ = ToFSError(st.error());
    return failed_ ? Status(*failed_) : Status();
  }

 private:
  bool WaitOldest() {
    auto [len, reply] = std::move(inFlight_.front());
    inFlight_.pop_front();
    auto r = reply.Wait(ctx_);
    if (!r.ok() && !failed_) failed_ = ToFSError(r.error());
    if (!failed_) committed_ += static_cast<int64_t>(len);
    return !failed_;
  }

  base::Context ctx_;
  std::shared_ptr<Client> c_;
  std::string handle_;
  const uint32_t chunk_;
  uint64_t offset_;
  int64_t committed_;
  std::deque<std::pair<std::size_t, Future<Done>>> inFlight_;
  std::optional<Error> failed_;
  std::optional<base::SystemTime> times_;
  bool closed_ = false;
};

}  // namespace

Error ToFSError(const Error& err) {
  if (err.HasCode(kErrNoSuchFile)) return Error::Plain(err.Text(), fs::kErrNotExist);
  if (err.HasCode(kErrPermissionDenied)) return Error::Plain(err.Text(), fs::kErrPermission);
  // The channel ended or broke under the request (often just before the
  // session reports the connection lost): marked so, not a failure of the path.
  if (!err.IsRecord() && (err.HasCode(kErrConnection) || err.HasCode(kErrProtocol)))
    return Error::Plain("sftp: the connection ended", fs::kErrDisconnected).WithCause(err);
  return err;
}

FileSystem::FileSystem(std::shared_ptr<Client> client, std::string kind, std::string id)
    : client_(std::move(client)), kind_(std::move(kind)), id_(std::move(id)) {
  names_.Start(client_);
}

FileSystem::FileSystem(std::shared_ptr<SessionChannel> channel)
    : channel_(channel), client_(channel->SFTP()), kind_(channel->Kind()), id_(channel->ID()) {
  names_.Start(client_);
}

FileSystem::~FileSystem() { (void)Close(); }

Result<std::shared_ptr<FileSystem>> FileSystem::Open(session::Session& s, const std::string& kind) {
  auto ch = SessionChannel::Open(s, kind);
  if (!ch.ok()) return ch.error();
  return std::make_shared<FileSystem>(*ch);
}

Status FileSystem::Close() {
  if (channel_)
    channel_->Close();
  else
    client_->Close();
  return {};
}

fs::Entry FileSystem::toEntry(const std::string& name, const Attrs& a) const {
  fs::Entry e;
  e.name = name;
  if (a.Has(kAttrSize)) e.size = static_cast<int64_t>(a.size);
  if (a.Has(kAttrPermissions)) e.mode = fs::ModeFromPosix(a.permissions);
  if (a.Has(kAttrAcModTime)) e.modTime = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(a.mtime));
  e.isDir = (e.mode & fs::mode::kDir) != 0;
  e.isLink = (e.mode & fs::mode::kSymlink) != 0;
  if (a.Has(kAttrUidGid)) {
    e.owner = names_.User(a.uid);
    e.group = names_.Group(a.gid);
  }
  return e;
}

Result<std::string> FileSystem::Home(const base::Context& ctx) {
  {
    base::MutexLock lk(mu_);
    if (home_) return *home_;
    if (homeErr_) return *homeErr_;
  }
  auto got = client_->RealPath(ctx, ".");
  base::MutexLock lk(mu_);
  if (got.ok()) {
    home_ = *got;
    return *got;
  }
  Error err = fs::Classify(ToFSError(got.error()), "~");
  if (ServerAnswered(got.error())) homeErr_ = err;
  return err;
}

Result<std::vector<fs::Entry>> FileSystem::ReadNames(const base::Context& ctx, const std::string& dir) {
  if (auto bad = BadPath(dir)) return *bad;
  auto list = client_->ListDir(ctx, dir);
  if (!list.ok() && list.error().HasCode(kErrListingTooLong)) {
    return Error::New(apperr::kInvalidArgument, "\u201c" + fs::Base(dir) + "\u201d holds more than " +
                                                    "a million files and folders, too many to show. "
                                                    "Open a folder inside it, or list it in a terminal.")
        .WithCause(list.error());
  }
  if (!list.ok()) return fs::Classify(ToFSError(list.error()), dir);
  std::vector<fs::Entry> out;
  out.reserve(list->size());
  for (const auto& n : *list) out.push_back(toEntry(n.name, n.attrs));
  return out;
}

Status FileSystem::ResolveLinks(const base::Context& ctx, const std::string& dir, std::vector<fs::Entry>& entries) {
  struct Pending {
    std::size_t at;
    Future<std::string> target;
    Future<Attrs> status;
  };
  std::deque<Pending> inFlight;
  auto finishOldest = [&] {
    Pending p = std::move(inFlight.front());
    inFlight.pop_front();
    auto target = p.target.Wait(ctx);
    auto st = p.status.Wait(ctx);
    fs::Entry& e = entries[p.at];
    e.linkTarget = target.ok() ? *target : "";
    if (st.ok() && st->IsDir()) e.isDir = true;
  };
  for (std::size_t i = 0; i < entries.size(); i++) {
    if (!entries[i].isLink) continue;
    if (ctx.Done()) break;
    std::string path = fs::Join({dir, entries[i].name});
    inFlight.push_back({i, client_->ReadLinkAsync(path), client_->StatAsync(path)});
    if (inFlight.size() >= kLinksAhead) finishOldest();
  }
  while (!inFlight.empty() && !ctx.Done()) finishOldest();
  if (ctx.Done()) return fs::Classify(*ctx.Err(), dir);
  return {};
}

Result<std::vector<fs::Entry>> FileSystem::ReadDir(const base::Context& ctx, const std::string& dir) {
  auto entries = ReadNames(ctx, dir);
  if (!entries.ok()) return entries;
  if (auto st = ResolveLinks(ctx, dir, *entries); !st.ok()) return st.error();
  return entries;
}

Result<fs::Entry> FileSystem::Stat(const base::Context& ctx, const std::string& path) {
  if (auto bad = BadPath(path)) return *bad;
  auto st = client_->Stat(ctx, path);
  if (!st.ok()) return fs::Classify(ToFSError(st.error()), path);
  fs::Entry e = toEntry(fs::Base(path), *st);
  // Only what the status says (no names, no link details).
  e.owner.clear();
  e.group.clear();
  return e;
}

Result<std::unique_ptr<fs::ReadStream>> FileSystem::Open(const base::Context& ctx, const std::string& path) {
  if (auto bad = BadPath(path)) return *bad;
  const uint32_t chunk = requestLengths(ctx).read;
  auto h = client_->Open(ctx, path, kOpenRead);
  if (!h.ok()) return fs::Classify(ToFSError(h.error()), path);
  return std::unique_ptr<fs::ReadStream>(std::make_unique<Reader>(ctx, client_, *h, chunk));
}

FileSystem::RequestLengths FileSystem::requestLengths(const base::Context& ctx) {
  if (uint32_t read = readLength_.load()) return {read, writeLength_.load()};
  RequestLengths lengths{kChunk, kChunk};
  if (client_->HasExtension("limits@openssh.com", "1")) {
    auto limits = client_->GetLimits(ctx);
    // Not kept when the question itself failed: the next open asks again.
    if (!limits.ok()) return lengths;
    if (limits->maxRead >= kLargeChunk) lengths.read = kLargeChunk;
    if (limits->maxWrite >= kLargeChunk) lengths.write = kLargeChunk;
  }
  writeLength_.store(lengths.write);
  readLength_.store(lengths.read);
  return lengths;
}

Result<std::unique_ptr<fs::WriteCloser>> FileSystem::OpenWrite(const base::Context& ctx, const std::string& path,
                                                               bool append) {
  if (auto bad = BadPath(path)) return *bad;
  if (!append) {
    // Most files written are new: an exclusive create never follows a link
    // and saves the check's round trip. Anything there makes it fail, and
    // the checked way below takes over.
    auto h = client_->Open(ctx, path, kOpenWrite | kOpenCreate | kOpenExclusive | kOpenTruncate);
    if (h.ok())
      return std::unique_ptr<fs::WriteCloser>(
          std::make_unique<Writer>(ctx, client_, *h, 0, requestLengths(ctx).write));
    if (ctx.Done()) return fs::Classify(ToFSError(h.error()), path);
  }
  auto before = client_->Lstat(ctx, path);
  if (before.ok() && before->IsLink()) return fs::LinkLeftUnchanged(path);
  if (!before.ok() && !before.error().HasCode(kErrNoSuchFile)) return fs::Classify(ToFSError(before.error()), path);
  // A file that is new at the check is created exclusively, so one that
  // appears meanwhile (a link included) is never written through.
  uint32_t flags = kOpenWrite | kOpenCreate;
  if (!before.ok()) flags |= kOpenExclusive;
  if (!append) flags |= kOpenTruncate;
  auto h = client_->Open(ctx, path, flags);
  if (!h.ok()) {
    Error err = ToFSError(h.error());
    // SFTP version 3 has no "exists" status: the exclusive create failed
    // because something is there now.
    if (!before.ok() && err.HasCode(kErrFailure) && client_->Lstat(ctx, path).ok())
      err = Error::Plain(err.Text(), fs::kErrExist);
    return fs::Classify(err, path);
  }
  uint64_t offset = 0;
  if (append) {
    auto st = client_->Fstat(ctx, *h);
    if (!st.ok()) {
      (void)client_->CloseAsync(*h);
      return fs::Classify(ToFSError(st.error()), path);
    }
    offset = st->size;
  }
  return std::unique_ptr<fs::WriteCloser>(
      std::make_unique<Writer>(ctx, client_, *h, offset, requestLengths(ctx).write));
}

Result<fs::Entry> FileSystem::Lstat(const base::Context& ctx, const std::string& path) {
  if (auto bad = BadPath(path)) return *bad;
  auto st = client_->Lstat(ctx, path);
  if (!st.ok()) return fs::Classify(ToFSError(st.error()), path);
  fs::Entry e = toEntry(fs::Base(path), *st);
  e.owner.clear();
  e.group.clear();
  return e;
}

Result<std::unique_ptr<fs::WriteCloser>> FileSystem::OpenAt(const base::Context& ctx, const std::string& path,
                                                            int64_t offset) {
  if (auto bad = BadPath(path)) return *bad;
  auto before = client_->Lstat(ctx, path);
  if (!before.ok()) return fs::Classify(ToFSError(before.error()), path);
  if (before->IsLink()) return fs::LinkLeftUnchanged(path);
  if (!before->IsRegular())
    return fs::NotAFileLeftUnchanged(path);
  auto h = client_->Open(ctx, path, kOpenWrite);
  if (!h.ok()) return fs::Classify(ToFSError(h.error()), path);
  Attrs cut;
  cut.flags = kAttrSize;
  cut.size = static_cast<uint64_t>(offset);
  if (auto st = client_->Fsetstat(ctx, *h, cut); !st.ok()) {
    (void)client_->CloseAsync(*h);
    return fs::Classify(ToFSError(st.error()), path);
  }
  return std::unique_ptr<fs::WriteCloser>(
      std::make_unique<Writer>(ctx, client_, *h, static_cast<uint64_t>(offset), requestLengths(ctx).write));
}

Status FileSystem::Chmod(const base::Context& ctx, const std::string& path, uint32_t perm) {
  if (auto bad = BadPath(path)) return *bad;
  // SFTP's setstat follows a link; the check just before keeps a link
  // placed by someone else from being changed through.
  auto before = client_->Lstat(ctx, path);
  if (!before.ok()) return fs::Classify(ToFSError(before.error()), path);
  if (before->IsLink()) return fs::LinkLeftUnchanged(path);
  Attrs a;
  a.flags = kAttrPermissions;
  a.permissions = perm & fs::mode::kPerm;
  return Mapped(client_->Setstat(ctx, path, a), path);
}

bool FileSystem::ReplacesInOneStep() const { return client_->HasExtension("posix-rename@openssh.com", "1"); }

Status FileSystem::Mkdir(const base::Context& ctx, const std::string& path) {
  if (auto bad = BadPath(path)) return *bad;
  auto st = client_->Mkdir(ctx, path);
  if (st.ok()) return st;
  Error err = ToFSError(st.error());
  if (err.HasCode(kErrFailure) && client_->Lstat(ctx, path).ok()) err = Error::Plain(err.Text(), fs::kErrExist);
  return fs::Classify(err, path);
}

Status FileSystem::Rename(const base::Context& ctx, const std::string& oldPath, const std::string& newPath) {
  if (auto bad = BadPath(oldPath)) return *bad;
  if (auto bad = BadPath(newPath)) return *bad;
  // The extension replaces an existing target; servers without it (or
  // refusing it) get the plain rename, whose answer counts.
  if (client_->PosixRename(ctx, oldPath, newPath).ok()) return {};
  return Mapped(client_->Rename(ctx, oldPath, newPath), newPath);
}

Status FileSystem::Remove(const base::Context& ctx, const std::string& path) {
  if (auto bad = BadPath(path)) return *bad;
  auto st = client_->Remove(ctx, path);
  if (st.ok()) return st;
  // A folder cannot be removed as a file; an empty one goes with rmdir.
  // The file removal's error is the one that names the real problem.
  if (!ctx.Done() && client_->Rmdir(ctx, path).ok()) return {};
  return Mapped(st, path);
}

Status FileSystem::removeTree(const base::Context& ctx, const std::string& path, const Attrs& a) {
  if (!a.IsDir()) return Mapped(client_->Remove(ctx, path), path);
  auto list = client_->ListDir(ctx, path);
  if (!list.ok()) return fs::Classify(ToFSError(list.error()), path);
  for (const auto& n : *list) {
    // The listing's attributes are the entries' own (links not followed).
    if (auto st = removeTree(ctx, fs::Join({path, n.name}), n.attrs); !st.ok()) return st;
  }
  return Mapped(client_->Rmdir(ctx, path), path);
}

Status FileSystem::RemoveAll(const base::Context& ctx, const std::string& path) {
  if (auto bad = BadPath(path)) return *bad;
  auto st = client_->Lstat(ctx, path);
  if (!st.ok()) return fs::Classify(ToFSError(st.error()), path);
  return removeTree(ctx, path, *st);
}

Status FileSystem::Chtimes(const base::Context& ctx, const std::string& path, base::SystemTime t) {
  if (auto bad = BadPath(path)) return *bad;
  Attrs a;
  a.flags = kAttrAcModTime;
  a.atime = a.mtime = static_cast<uint32_t>(std::chrono::system_clock::to_time_t(t));
  return Mapped(client_->Setstat(ctx, path, a), path);
}

namespace {
// A file system two kinds share is closed once.
void CloseEachOnce(std::vector<std::shared_ptr<FileSystem>> all) {
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (auto& f : all) (void)f->Close();
}
}  // namespace

FileSystems::~FileSystems() {
  std::vector<std::shared_ptr<FileSystem>> all;
  {
    base::MutexLock lk(mu_);
    for (auto& [key, f] : open_) all.push_back(f);
    open_.clear();
  }
  CloseEachOnce(std::move(all));
}

Result<std::shared_ptr<FileSystem>> FileSystems::For(const std::string& sessionId, const std::string& kind) {
  auto key = std::make_pair(sessionId, kind);
  {
    base::MutexLock lk(mu_);
    if (auto it = open_.find(key); it != open_.end()) return it->second;
  }
  auto s = sessions_.Get(sessionId);
  if (!s.ok()) return s.error();
  auto opened = FileSystem::Open(**s, kind);
  if (!opened.ok() && kind == kTransfer && Refused(opened.error())) {
    // A server that allows one channel per connection (or has no room for
    // another): transfers share the browsing channel, whose requests are
    // answered in turn with the pane's.
    base::MutexLock lk(mu_);
    if (auto it = open_.find({sessionId, kBrowse}); it != open_.end()) {
      open_.emplace(key, it->second);
      return it->second;
    }
  }
  if (!opened.ok()) return opened.error();
  std::shared_ptr<FileSystem> kept;
  {
    base::MutexLock lk(mu_);
    auto [it, inserted] = open_.emplace(key, *opened);
    if (inserted) return *opened;
    kept = it->second;
  }
  // Another caller opened one meanwhile: that one stays.
  (void)(*opened)->Close();
  return kept;
}

bool FileSystems::Refused(const apperr::Error& err) {
  return err.HasCode(session::kChannelRefused);
}

void FileSystems::Drop(const std::string& sessionId) {
  std::vector<std::shared_ptr<FileSystem>> dropped;
  {
    base::MutexLock lk(mu_);
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->first.first == sessionId) {
        dropped.push_back(it->second);
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  CloseEachOnce(std::move(dropped));
}

}  // namespace sftp
