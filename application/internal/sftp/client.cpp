/*
 * Runs the client side of SFTP, matching replies to requests by id. A typed method encodes its
 * fields and goes through Call to Send, which registers a callback in pending_ and writes the
 * packet. Incoming bytes reach Receive, which cuts them into packets, and Dispatch hands each
 * reply to its callback, where a converter makes the future's value. mu_ guards the ids, the
 * pending table and the final error, and callbacks run outside it. Once Fail has recorded an
 * error, no further request is registered.
 */
#include "sftp/client.h"

#include <cstring>
#include <deque>

namespace sftp {

using apperr::Error;
using apperr::Result;
using apperr::Status;

namespace {

Error Protocol(const std::string& what) { return Error::Plain("sftp: protocol error: " + what, kErrProtocol); }
Error Closed() { return Error::Plain("sftp: the connection was closed", kErrConnection); }

// Replies read from the stream at a time; several small packets usually
// arrive together and are handled in one pass.
constexpr std::size_t kReadChunk = 64 * 1024;

// Readdir batches kept in flight by ListDir. OpenSSH answers each with up to
// 100 names and handles a handle's requests in order, so later batches come
// back as the next ones (or as the end) and the listing needs a quarter of
// the round trips.
constexpr int kReadDirAhead = 4;

}  // namespace

Client::Client(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

Client::~Client() {
  Close();
  if (reader_.joinable()) {
    // The last reference may go in a callback on the reader itself.
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
}

Result<std::shared_ptr<Client>> Client::Start(const base::Context& ctx, std::shared_ptr<Stream> stream) {
  auto c = std::make_shared<Client>(std::move(stream));
  // Replies are small next to what the client reads ahead, so it takes
  // everything it is given.
  const bool delivered = c->stream_->Deliver([weak = std::weak_ptr<Client>(c)](std::string_view bytes) {
    // The weak pointer keeps the stream's handler from owning the client, which owns the stream;
    // the lock holds the client alive while Receive runs its callbacks.
    if (auto self = weak.lock()) self->Receive(bytes);
    return bytes.size();
  });
  Encoder init;
  init.U8(kInit).U32(3);
  if (auto st = c->stream_->Write(std::move(init).Finish()); !st.ok()) {
    c->Close();
    return Error::Wrap("sftp: sending the version", st.error());
  }
  if (!delivered) c->reader_ = std::thread([raw = c.get()] { raw->ReadLoop(); });
  // This wait also ends when the stream fails, because Fail sets versionReply_ with the error that
  // ended the client.
  auto v = c->versionReply_.Wait(ctx);
  if (!v.ok()) {
    c->Close();
    return v.error();
  }
  if (v->version < 3) {
    c->Close();
    return Error::Plain("sftp: the server speaks version " + std::to_string(v->version) + ", not 3",
                        kErrProtocol);
  }
  return c;
}

void Client::Close() { Abort(Closed()); }

void Client::Abort(const Error& err) {
  // The error is recorded before the stream is closed, so the read failure that closing may cause
  // cannot replace err as the reason later callers see.
  Fail(err);
  stream_->Close();
}

std::optional<Error> Client::Ended() const {
  base::MutexLock lk(mu_);
  return ended_;
}

// Needs no lock: Receive fills extensions_ before it sets versionReply_, and Start returns the
// client only after waiting on that.
bool Client::HasExtension(const std::string& name, const std::string& data) const {
  for (auto& [n, d] : extensions_)
    if (n == name && d == data) return true;
  return false;
}

// Dispatch removes an entry before running its callback, so a callback that asks does not count
// its own request.
std::size_t Client::InFlight() const {
  base::MutexLock lk(mu_);
  return pending_.size();
}

void Client::Fail(const Error& err) {
  std::map<uint32_t, Pending> waiting;
  bool first;
  {
    base::MutexLock lk(mu_);
    // The first error stays. A Close after an Abort therefore leaves the Abort's error in ended_,
    // and finds pending_ already empty.
    first = !ended_;
    if (first) ended_ = err;
    // The table is swapped out so the callbacks below run without mu_; one that sends again takes
    // the lock itself and is answered at once with the recorded error.
    waiting.swap(pending_);
  }
  if (first) versionReply_.Set(err);  // a no-op once the version came
  for (auto& [id, p] : waiting) p.cb(err);
}

void Client::Send(uint8_t type, const Encoder& payload, uint8_t expect, Callback cb, uint32_t maxData) {
  uint32_t id;
  std::optional<Error> ended;
  {
    base::MutexLock lk(mu_);
    ended = ended_;
    // The check and the registration share one lock: either this call sees ended_, or Fail finds
    // the entry and answers it. The entry also has to exist before the write, since the reply can
    // arrive on another thread before Write returns.
    if (!ended) {
      id = nextId_++;
      pending_.emplace(id, Pending{expect, maxData, std::move(cb)});
    }
  }
  if (ended) {
    cb(*ended);
    return;
  }
  Encoder packet;
  packet.U8(type).U32(id).Raw(payload.Body());
  // cb is not called here on failure. Its entry is normally still in pending_, so Abort reaches it
  // together with the other requests in flight.
  if (auto st = stream_->Write(std::move(packet).Finish()); !st.ok())
    Abort(Error::Plain("sftp: sending a request: " + st.error().Text(), kErrConnection));
}

void Client::ReadLoop() {
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  for (;;) {
    auto n = stream_->Read(chunk.get(), kReadChunk);
    if (!n.ok()) {
      Abort(Error::Plain("sftp: reading: " + n.error().Text(), kErrConnection));
      return;
    }
    // A read of zero bytes becomes an empty view, which Receive takes for the end of the stream.
    if (!Receive(std::string_view(chunk.get(), *n)) || *n == 0) return;
  }
}

bool Client::Receive(std::string_view bytes) {
  if (bytes.empty()) {
    // An end between packets counts as an ordinary close; leftover bytes mean a reply was cut
    // short, which is a protocol error.
    Abort(received_.empty() ? Closed() : Protocol("the stream ended inside a packet"));
    return false;
  }
  // Whole packets straight from bytes when nothing is left over; only a
  // packet's unfinished start is kept.
  std::string_view in = bytes;
  if (!received_.empty()) {
    received_.append(bytes);
    in = received_;
  }
  // Counts the bytes of whole packets handled so far. With 6 bytes kept and 20 arriving, in spans
  // 26; if the first packet uses 18, the next split starts at 18, finds 8 bytes of an unfinished
  // packet, and those 8 are kept.
  std::size_t at = 0;
  bool going = true;
  while (going) {
    std::size_t used;
    auto next = SplitPacket(in.substr(at), &used);
    if (!next.ok()) {
      Abort(next.error());
      return false;
    }
    if (!*next) break;
    std::string_view body = **next;
    at += used;
    // The first packet has to be the server's version. It carries no request id, so it must not go
    // through DecodeResponse and Dispatch.
    if (!versionSeen_) {
      versionSeen_ = true;
      auto v = DecodeVersion(body);
      if (!v.ok()) {
        Abort(v.error());
        return false;
      }
      version_ = v->version;
      extensions_ = v->extensions;
      versionReply_.Set(std::move(*v));
      continue;
    }
    auto r = DecodeResponse(body);
    if (!r.ok()) {
      Abort(r.error());
      return false;
    }
    Dispatch(std::move(*r));
    // A callback may have closed the client, or Dispatch may have rejected the reply; the
    // remaining packets are then dropped.
    going = !Ended();
  }
  if (!going) return false;
  // in and the packet bodies may point into received_, so it is changed only after the loop. When
  // in is received_ itself the handled prefix is erased in place; otherwise the unhandled tail of
  // bytes is copied in, empty if every packet was whole.
  if (in.data() == received_.data())
    received_.erase(0, at);
  else
    received_.assign(in.substr(at));
  return true;
}

void Client::Dispatch(Response r) {
  std::optional<Pending> p;
  {
    base::MutexLock lk(mu_);
    auto it = pending_.find(r.id);
    if (it != pending_.end()) {
      // The entry is moved out under the lock and answered after it, which lets the callback send
      // a follow-up request.
      p = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!p) {
    Abort(Protocol("a reply to request " + std::to_string(r.id) + ", which is not in flight"));
    return;
  }
  // A status is accepted whatever was expected, since servers report failures with it; the
  // converters decide what it means.
  if (r.type != kStatus && r.type != p->expect) {
    Error err = Protocol("a reply of type " + std::to_string(r.type) + " where " + std::to_string(p->expect) +
                         " was expected");
    // Called directly because the entry has left pending_, where Abort would no longer find it.
    p->cb(err);
    Abort(err);
    return;
  }
  // For ReadAsync the bound is the length asked for: a read of 32768 bytes answered with 32769
  // ends the client.
  if (r.type == kData && r.data.size() > p->maxData) {
    Error err = Protocol("more data than was asked for");
    p->cb(err);
    Abort(err);
    return;
  }
  p->cb(std::move(r));
}

// ---- typed requests ----

template <typename T>
Future<T> Client::Call(uint8_t type, const Encoder& payload, uint8_t expect,
                       std::function<Result<T>(Response&)> convert, uint32_t maxData) {
  // The callback's copy of f shares its slot with the one returned, so a reply still has somewhere
  // to go when the caller has dropped the future.
  Future<T> f;
  Send(
      type, payload, expect,
      [f, convert = std::move(convert)](Result<Response> r) {
        if (!r.ok()) {
          f.Set(r.error());
          return;
        }
        f.Set(convert(*r));
      },
      maxData);
  return f;
}

namespace {

// Sees only status replies, because CallStatus expects kStatus and Dispatch refuses other types.
Result<Done> ToDone(Response& r) {
  if (r.status != kOk) return StatusError(r.status, r.message);
  return Done{};
}

// For replies that carry a value: a status is a failure.
template <typename T>
std::function<Result<T>(Response&)> Value(std::function<T(Response&)> take) {
  return [take = std::move(take)](Response& r) -> Result<T> {
    // An OK status brings no value where one was needed, so it is turned into kFailure and not
    // passed on as a success.
    if (r.type == kStatus) return StatusError(r.status == kOk ? kFailure : r.status, r.message);
    return take(r);
  };
}

Result<std::string> FirstName(Response& r) {
  if (r.type == kStatus) return StatusError(r.status == kOk ? kFailure : r.status, r.message);
  // Serves requests answered with a single name, real paths and link targets; further names are
  // ignored, and none at all is a failure.
  if (r.names.empty()) return StatusError(kFailure, "an empty name reply");
  return std::move(r.names.front().name);
}

}  // namespace

Future<Done> Client::CallStatus(uint8_t type, const Encoder& payload) {
  return Call<Done>(type, payload, kStatus, ToDone);
}

Future<std::string> Client::OpenAsync(const std::string& path, uint32_t flags, const Attrs& attrs) {
  Encoder e;
  e.String(path).U32(flags).WriteAttrs(attrs);
  return Call<std::string>(kOpen, e, kHandle, Value<std::string>([](Response& r) { return std::move(r.data); }));
}

Future<Done> Client::CloseAsync(const std::string& handle) {
  Encoder e;
  e.String(handle);
  return CallStatus(kClose, e);
}

Future<std::string> Client::ReadAsync(const std::string& handle, uint64_t offset, uint32_t len) {
  Encoder e;
  e.String(handle).U64(offset).U32(len);
  return Call<std::string>(
      kRead, e, kData,
      [](Response& r) -> Result<std::string> {
        if (r.type == kStatus) {
          // The end of the file is a result, not an error: reading at offset 100 of a 100-byte
          // file yields an empty string. Other statuses fail.
          if (r.status == kEof) return std::string();
          return StatusError(r.status == kOk ? kFailure : r.status, r.message);
        }
        return std::move(r.data);
      },
      len);
}

Future<Done> Client::WriteAsync(const std::string& handle, uint64_t offset, std::string_view data) {
  Encoder e;
  e.String(handle).U64(offset).String(data);
  return CallStatus(kWrite, e);
}

Future<Attrs> Client::StatAsync(const std::string& path) {
  Encoder e;
  e.String(path);
  return Call<Attrs>(kStat, e, kAttrs, Value<Attrs>([](Response& r) { return r.attrs; }));
}

Future<Attrs> Client::LstatAsync(const std::string& path) {
  Encoder e;
  e.String(path);
  // Describes a symbolic link itself, where kStat follows it to its target.
  return Call<Attrs>(kLstat, e, kAttrs, Value<Attrs>([](Response& r) { return r.attrs; }));
}

Future<Attrs> Client::FstatAsync(const std::string& handle) {
  Encoder e;
  e.String(handle);
  return Call<Attrs>(kFstat, e, kAttrs, Value<Attrs>([](Response& r) { return r.attrs; }));
}

Future<std::string> Client::ReadLinkAsync(const std::string& path) {
  Encoder e;
  e.String(path);
  return Call<std::string>(kReadlink, e, kName, FirstName);
}

Future<std::vector<NameEntry>> Client::ReadDirAsync(const std::string& handle) {
  Encoder e;
  e.String(handle);
  return Call<std::vector<NameEntry>>(kReaddir, e, kName, [](Response& r) -> Result<std::vector<NameEntry>> {
    if (r.type == kStatus) {
      if (r.status == kEof) return std::vector<NameEntry>{};
      return StatusError(r.status == kOk ? kFailure : r.status, r.message);
    }
    // An empty vector already means the end of the directory, so a name reply without names must
    // fail or ListDir would stop early and return a partial listing.
    if (r.names.empty()) return StatusError(kFailure, "an empty batch before the end of the directory");
    return std::move(r.names);
  });
}

Future<Response> Client::Extended(const std::string& name, const std::string& data, const Encoder& payload,
                                  uint8_t expect) {
  if (!HasExtension(name, data)) {
    Future<Response> f;
    f.Set(Error::Plain("sftp: the server does not offer " + name, kErrUnsupported));
    return f;
  }
  Encoder e;
  e.String(name).Raw(payload.Body());
  // Status replies pass through as successful results, so callers have to check the type
  // themselves.
  return Call<Response>(kExtended, e, expect, [](Response& r) -> Result<Response> { return std::move(r); });
}
// ---- blocking forms ----

namespace {

Status AsStatus(Result<Done> r) {
  if (!r.ok()) return r.error();
  return {};
}

Encoder Path(const std::string& path) {
  Encoder e;
  e.String(path);
  return e;
}

Encoder TwoPaths(const std::string& a, const std::string& b) {
  Encoder e;
  e.String(a).String(b);
  return e;
}

}  // namespace

// The blocking forms must not be called from a reply callback: they would wait for a reply that
// only the blocked thread can deliver.
Result<std::string> Client::Open(const base::Context& ctx, const std::string& path, uint32_t flags,
                                 const Attrs& attrs) {
  return OpenAsync(path, flags, attrs).Wait(ctx);
}

Status Client::CloseHandle(const base::Context& ctx, const std::string& handle) {
  return AsStatus(CloseAsync(handle).Wait(ctx));
}

Result<std::string> Client::Read(const base::Context& ctx, const std::string& handle, uint64_t offset,
                                 uint32_t len) {
  return ReadAsync(handle, offset, len).Wait(ctx);
}

// An error because ctx ended does not show that nothing was written, as the request had already
// been sent.
Status Client::Write(const base::Context& ctx, const std::string& handle, uint64_t offset, std::string_view data) {
  return AsStatus(WriteAsync(handle, offset, data).Wait(ctx));
}

Result<Attrs> Client::Stat(const base::Context& ctx, const std::string& path) { return StatAsync(path).Wait(ctx); }

Result<Attrs> Client::Lstat(const base::Context& ctx, const std::string& path) {
  return LstatAsync(path).Wait(ctx);
}

Result<Attrs> Client::Fstat(const base::Context& ctx, const std::string& handle) {
  return FstatAsync(handle).Wait(ctx);
}

Status Client::Setstat(const base::Context& ctx, const std::string& path, const Attrs& attrs) {
  Encoder e;
  e.String(path).WriteAttrs(attrs);
  return AsStatus(CallStatus(kSetstat, e).Wait(ctx));
}

Future<Done> Client::FsetstatAsync(const std::string& handle, const Attrs& attrs) {
  Encoder e;
  e.String(handle).WriteAttrs(attrs);
  return CallStatus(kFsetstat, e);
}

Status Client::Fsetstat(const base::Context& ctx, const std::string& handle, const Attrs& attrs) {
  return AsStatus(FsetstatAsync(handle, attrs).Wait(ctx));
}

// The caller owns the returned handle and gives it back with CloseHandle or CloseAsync, as ListDir
// does.
Result<std::string> Client::OpenDir(const base::Context& ctx, const std::string& path) {
  return Call<std::string>(kOpendir, Path(path), kHandle,
                           Value<std::string>([](Response& r) { return std::move(r.data); }))
      .Wait(ctx);
}

Result<std::vector<NameEntry>> Client::ReadDir(const base::Context& ctx, const std::string& handle) {
  return ReadDirAsync(handle).Wait(ctx);
}

Result<std::vector<NameEntry>> Client::ListDir(const base::Context& ctx, const std::string& path) {
  auto h = OpenDir(ctx, path);
  if (!h.ok()) return h.error();
  std::vector<NameEntry> out;
  std::deque<Future<std::vector<NameEntry>>> ahead;
  // Each batch with names is replaced by one new request, keeping four in flight. For 250 names in
  // batches of 100, the replies are 100, 100, 50 and the end; the three replacements also return
  // ends, seven requests in all.
  for (int i = 0; i < kReadDirAhead; i++) ahead.push_back(ReadDirAsync(*h));
  std::optional<Error> failed;
  bool atEnd = false;
  std::size_t nameBytes = 0;
  while (!ahead.empty()) {
    auto batch = ahead.front().Wait(ctx);
    ahead.pop_front();
    if (!batch.ok()) {
      // Leaving the loop abandons up to three batches. Their replies still match entries in
      // pending_ and complete futures nobody waits on.
      failed = batch.error();
      break;
    }
    if (batch->empty()) {
      atEnd = true;
      continue;  // the batches behind it are ends too
    }
    // After the end nothing is added or requested, so the queue drains and the loop finishes.
    if (atEnd) continue;
    for (auto& e : *batch) {
      if (e.name == "." || e.name == "..") continue;
      // The long form of each name is dropped to save memory in large listings, so callers find
      // longName empty here, unlike with ReadDir.
      e.longName.clear();
      e.longName.shrink_to_fit();
      nameBytes += e.name.size();
      out.push_back(std::move(e));
    }
    // Checked once per batch, so out can pass a limit by part of a batch before the listing fails;
    // no partial listing is returned.
    if (out.size() > kMaxListing || nameBytes > kMaxListingBytes) {
      failed = Error::Plain("sftp: " + path + " lists more than " + std::to_string(kMaxListing) + " names or " +
                                std::to_string(kMaxListingBytes >> 20) + " MiB of them",
                            kErrListingTooLong);
      break;
    }
    ahead.push_back(ReadDirAsync(*h));
  }
  // The handle is closed whatever happened; a cancelled listing sends the
  // close without waiting for it.
  auto closed = CloseAsync(*h);
  // The first failure outranks the outcome of the close. Without one, a failed close still fails
  // the whole listing.
  if (failed) return *failed;
  if (auto st = AsStatus(closed.Wait(ctx)); !st.ok()) return st.error();
  return out;
}

Status Client::Remove(const base::Context& ctx, const std::string& path) {
  return AsStatus(CallStatus(kRemove, Path(path)).Wait(ctx));
}

Status Client::Mkdir(const base::Context& ctx, const std::string& path, const Attrs& attrs) {
  Encoder e;
  e.String(path).WriteAttrs(attrs);
  return AsStatus(CallStatus(kMkdir, e).Wait(ctx));
}

Status Client::Rmdir(const base::Context& ctx, const std::string& path) {
  return AsStatus(CallStatus(kRmdir, Path(path)).Wait(ctx));
}

Result<std::string> Client::RealPath(const base::Context& ctx, const std::string& path) {
  return Call<std::string>(kRealpath, Path(path), kName, FirstName).Wait(ctx);
}

// The plain version 3 request; use PosixRename where an existing target is to be replaced.
Status Client::Rename(const base::Context& ctx, const std::string& from, const std::string& to) {
  return AsStatus(CallStatus(kRename, TwoPaths(from, to)).Wait(ctx));
}

Result<std::string> Client::ReadLink(const base::Context& ctx, const std::string& path) {
  return ReadLinkAsync(path).Wait(ctx);
}

// OpenSSH's server takes the target first and the link second, the reverse
// of the draft; other servers follow OpenSSH for compatibility.
Status Client::Symlink(const base::Context& ctx, const std::string& target, const std::string& linkPath) {
  return AsStatus(CallStatus(kSymlink, TwoPaths(target, linkPath)).Wait(ctx));
}

namespace {

Status ExtendedStatus(Result<Response> r) {
  if (!r.ok()) return r.error();
  if (r->type != kStatus) return Error::Plain("sftp: an extended reply where a status was expected", kErrProtocol);
  return AsStatus(ToDone(*r));
}

}  // namespace

Status Client::PosixRename(const base::Context& ctx, const std::string& from, const std::string& to) {
  return ExtendedStatus(Extended("posix-rename@openssh.com", "1", TwoPaths(from, to), kStatus).Wait(ctx));
}

Result<FsStats> Client::StatVFS(const base::Context& ctx, const std::string& path) {
  auto r = Extended("statvfs@openssh.com", "2", Path(path), kExtendedReply).Wait(ctx);
  if (!r.ok()) return r.error();
  if (r->type == kStatus) return StatusError(r->status == kOk ? kFailure : r->status, r->message);
  return DecodeFsStats(r->data);
}

Result<Limits> Client::GetLimits(const base::Context& ctx) {
  // This request has no fields after its name, hence the empty payload.
  auto r = Extended("limits@openssh.com", "1", Encoder(), kExtendedReply).Wait(ctx);
  if (!r.ok()) return r.error();
  if (r->type == kStatus) return StatusError(r->status == kOk ? kFailure : r->status, r->message);
  return DecodeLimits(r->data);
}

Status Client::Hardlink(const base::Context& ctx, const std::string& target, const std::string& linkPath) {
  return ExtendedStatus(Extended("hardlink@openssh.com", "1", TwoPaths(target, linkPath), kStatus).Wait(ctx));
}

Status Client::Fsync(const base::Context& ctx, const std::string& handle) {
  // Handles are encoded as strings just like paths, so Path builds this payload too.
  return ExtendedStatus(Extended("fsync@openssh.com", "1", Path(handle), kStatus).Wait(ctx));
}

}  // namespace sftp
