// An SFTP version 3 client over any byte stream. Requests are pipelined:
// every asynchronous call sends its packet at once and returns a Future (or
// takes a callback), so a caller can keep many reads and writes in flight on
// one connection; the blocking forms wait on such a future with a context.
//
// Threads: any thread may send. Replies complete their futures and
// callbacks on the stream's own thread where the stream delivers its bytes
// (an SSH channel: the connection's thread), else on a reader thread of the
// client's; either way callbacks must not block (hand work elsewhere). A
// peer that breaks the protocol stops the client: every request in flight, and every later one,
// fails with that error.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "base/byte_stream.h"
#include "base/context.h"
#include "base/mutex.h"
#include "sftp/packet.h"

namespace sftp {

// The byte stream the client runs over: a session channel, or a pipe to a
// local sftp-server in tests.
using Stream = base::ByteStream;

// A reply that succeeded without a value.
struct Done {};

namespace detail {
template <typename T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<apperr::Result<T>> value;
  void Set(apperr::Result<T> v) {
    {
      std::lock_guard lk(mu);
      value.emplace(std::move(v));
    }
    cv.notify_all();
  }
};
}  // namespace detail

// The outcome of one request, delivered once.
template <typename T>
class Future {
 public:
  Future() : s_(std::make_shared<detail::Slot<T>>()) {}
  // Blocks until the reply, or until ctx ends (the request stays in flight
  // and its reply is dropped). Takes the value out: call it once.
  apperr::Result<T> Wait(const base::Context& ctx) {
    auto s = s_;
    base::StopCallback stop = ctx.OnDone([s] {
      { std::lock_guard lk(s->mu); }
      s->cv.notify_all();
    });
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return s->value.has_value() || ctx.Done(); });
    if (!s->value) return *ctx.Err();
    apperr::Result<T> out = std::move(*s->value);
    s->value.reset();
    return out;
  }
  bool Ready() const {
    std::lock_guard lk(s_->mu);
    return s_->value.has_value();
  }
  void Set(apperr::Result<T> v) const { s_->Set(std::move(v)); }

 private:
  std::shared_ptr<detail::Slot<T>> s_;
};

class Client {
 public:
  // Sends the version handshake on stream, starts the reader and waits for
  // the server's version (or for ctx to end, which closes the stream).
  static apperr::Result<std::shared_ptr<Client>> Start(const base::Context& ctx, std::shared_ptr<Stream> stream);
  ~Client();  // Close

  // Closes the stream; everything in flight fails. Idempotent, any thread.
  void Close();
  // Ends the client with err as the failure of every request in flight and
  // of all later ones (the connection under it dropped).
  void Abort(const apperr::Error& err);
  // The error that ended the client, if it has ended.
  std::optional<apperr::Error> Ended() const;

  uint32_t ServerVersion() const { return version_; }
  // True when the server's version packet announced name (with that data).
  bool HasExtension(const std::string& name, const std::string& data) const;

  // ---- asynchronous requests ----
  using Callback = std::function<void(apperr::Result<Response>)>;
  // Sends one request (the packet's type and what follows its id); cb gets
  // the reply, a status reply included. expect is the reply type that
  // carries a value (kStatus when only a status may come); any other type
  // is a protocol error. For reads, maxData bounds the data reply.
  void Send(uint8_t type, const Encoder& payload, uint8_t expect, Callback cb, uint32_t maxData = kMaxPacket);

  Future<std::string> OpenAsync(const std::string& path, uint32_t flags, const Attrs& attrs = {});
  Future<Done> CloseAsync(const std::string& handle);
  Future<Done> FsetstatAsync(const std::string& handle, const Attrs& attrs);
  // Up to len bytes at offset; an empty string at the end of the file.
  Future<std::string> ReadAsync(const std::string& handle, uint64_t offset, uint32_t len);
  Future<Done> WriteAsync(const std::string& handle, uint64_t offset, std::string_view data);
  Future<Attrs> StatAsync(const std::string& path);
  Future<Attrs> LstatAsync(const std::string& path);
  Future<Attrs> FstatAsync(const std::string& handle);
  Future<std::string> ReadLinkAsync(const std::string& path);
  // One batch of a directory's entries; empty at the end.
  Future<std::vector<NameEntry>> ReadDirAsync(const std::string& handle);

  // ---- blocking requests ----
  apperr::Result<std::string> Open(const base::Context& ctx, const std::string& path, uint32_t flags,
                                   const Attrs& attrs = {});
  apperr::Status CloseHandle(const base::Context& ctx, const std::string& handle);
  apperr::Result<std::string> Read(const base::Context& ctx, const std::string& handle, uint64_t offset,
                                   uint32_t len);
  apperr::Status Write(const base::Context& ctx, const std::string& handle, uint64_t offset,
                       std::string_view data);
  apperr::Result<Attrs> Stat(const base::Context& ctx, const std::string& path);
  apperr::Result<Attrs> Lstat(const base::Context& ctx, const std::string& path);
  apperr::Result<Attrs> Fstat(const base::Context& ctx, const std::string& handle);
  apperr::Status Setstat(const base::Context& ctx, const std::string& path, const Attrs& attrs);
  apperr::Status Fsetstat(const base::Context& ctx, const std::string& handle, const Attrs& attrs);
  apperr::Result<std::string> OpenDir(const base::Context& ctx, const std::string& path);
  apperr::Result<std::vector<NameEntry>> ReadDir(const base::Context& ctx, const std::string& handle);
  // Every entry of a directory but "." and "..": open, read with a few
  // batches in flight, close.
  apperr::Result<std::vector<NameEntry>> ListDir(const base::Context& ctx, const std::string& path);
  apperr::Status Remove(const base::Context& ctx, const std::string& path);
  apperr::Status Mkdir(const base::Context& ctx, const std::string& path, const Attrs& attrs = {});
  apperr::Status Rmdir(const base::Context& ctx, const std::string& path);
  apperr::Result<std::string> RealPath(const base::Context& ctx, const std::string& path);
  apperr::Status Rename(const base::Context& ctx, const std::string& from, const std::string& to);
  apperr::Result<std::string> ReadLink(const base::Context& ctx, const std::string& path);
  // Makes linkPath a symbolic link to target.
  apperr::Status Symlink(const base::Context& ctx, const std::string& target, const std::string& linkPath);

  // ---- OpenSSH extensions; kErrUnsupported when the server lacks one ----
  // Renames over an existing target.
  apperr::Status PosixRename(const base::Context& ctx, const std::string& from, const std::string& to);
  apperr::Result<FsStats> StatVFS(const base::Context& ctx, const std::string& path);
  apperr::Result<Limits> GetLimits(const base::Context& ctx);
  apperr::Status Hardlink(const base::Context& ctx, const std::string& target, const std::string& linkPath);
  apperr::Status Fsync(const base::Context& ctx, const std::string& handle);

  // Requests sent and not yet answered.
  std::size_t InFlight() const;

  Client(std::shared_ptr<Stream> stream);  // use Start

 private:
  struct Pending {
    uint8_t expect;
    uint32_t maxData;
    Callback cb;
  };
  template <typename T>
  Future<T> Call(uint8_t type, const Encoder& payload, uint8_t expect,
                 std::function<apperr::Result<T>(Response&)> convert, uint32_t maxData = kMaxPacket);
  Future<Done> CallStatus(uint8_t type, const Encoder& payload);
  Future<Response> Extended(const std::string& name, const std::string& data, const Encoder& payload,
                            uint8_t expect);
  void ReadLoop();
  // Takes the stream's next bytes (empty: its end) and answers every whole
  // reply in them. False once the client has ended. One thread at a time.
  bool Receive(std::string_view bytes);
  void Dispatch(Response r);
  void Fail(const apperr::Error& err);

  std::shared_ptr<Stream> stream_;
  std::thread reader_;
  uint32_t version_ = 0;
  std::vector<std::pair<std::string, std::string>> extensions_;  // set before the reader answers anyone
  Future<Version> versionReply_;
  bool versionSeen_ = false;  // receiving thread only
  std::string received_;      // receiving thread only: bytes of a reply not yet whole

  mutable base::Mutex mu_;
  uint32_t nextId_ GUARDED_BY(mu_) = 1;
  std::map<uint32_t, Pending> pending_ GUARDED_BY(mu_);
  std::optional<apperr::Error> ended_ GUARDED_BY(mu_);
};

}  // namespace sftp
