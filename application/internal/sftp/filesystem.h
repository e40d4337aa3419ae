// The remote file system: fs::RemoteFS over one SFTP client, usually on its
// own channel of a session (browsing or transfers).
//
// Listings never wait for owner names: until the server's /etc/passwd and
// /etc/group have been read (in the background, capped), ids show as
// numbers. The home folder is kept only from a definite answer of the
// server; a cancelled or timed-out first ask is asked again next time.
// Writes never pass through a link: the path is checked without following
// it, and a file that is new at the check is created exclusively.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "fs/fs.h"
#include "session/session.h"
#include "sftp/client.h"
#include "sftp/id_names.h"

namespace sftp {

class SessionChannel;

class FileSystem final : public fs::RemoteFS, public fs::PartialFiles {
 public:
  // A new channel of kind (kBrowse, kTransfer) on a connected session.
  static apperr::Result<std::shared_ptr<FileSystem>> Open(session::Session& s, const std::string& kind);
  // Over a client of its own (tests, or a stream that is no session's).
  FileSystem(std::shared_ptr<Client> client, std::string kind, std::string id);
  explicit FileSystem(std::shared_ptr<SessionChannel> channel);
  ~FileSystem() override;

  std::string Kind() const override { return kind_; }
  std::string ID() const override { return id_; }
  const std::shared_ptr<Client>& SFTP() const { return client_; }

  apperr::Result<std::string> Home(const base::Context& ctx) override;
  apperr::Result<std::vector<fs::Entry>> ReadDir(const base::Context& ctx, const std::string& dir) override;
  apperr::Result<std::vector<fs::Entry>> ReadNames(const base::Context& ctx, const std::string& dir) override;
  apperr::Status ResolveLinks(const base::Context& ctx, const std::string& dir,
                              std::vector<fs::Entry>& entries) override;
  apperr::Result<fs::Entry> Stat(const base::Context& ctx, const std::string& path) override;
  apperr::Result<std::unique_ptr<fs::ReadStream>> Open(const base::Context& ctx, const std::string& path) override;
  apperr::Result<std::unique_ptr<fs::WriteCloser>> OpenWrite(const base::Context& ctx, const std::string& path,
                                                             bool append) override;
  apperr::Status Mkdir(const base::Context& ctx, const std::string& path) override;
  apperr::Status Rename(const base::Context& ctx, const std::string& oldPath, const std::string& newPath) override;
  apperr::Status Remove(const base::Context& ctx, const std::string& path) override;
  apperr::Status RemoveAll(const base::Context& ctx, const std::string& path) override;
  apperr::Status Chtimes(const base::Context& ctx, const std::string& path, base::SystemTime t) override;
  // Releases the channel from its session and closes the client.
  apperr::Status Close() override;

  fs::PartialFiles* PartialFileOps() override { return this; }
  apperr::Result<fs::Entry> Lstat(const base::Context& ctx, const std::string& path) override;
  apperr::Result<std::unique_ptr<fs::WriteCloser>> OpenAt(const base::Context& ctx, const std::string& path,
                                                          int64_t offset) override;
  apperr::Status Chmod(const base::Context& ctx, const std::string& path, uint32_t perm) override;
  // Only with OpenSSH's posix-rename: a plain SFTP rename refuses an
  // existing target.
  bool ReplacesInOneStep() const override;

  // Whether owner and group names have arrived (listings made before show
  // numbers).
  bool NamesLoaded() const { return names_.Loaded(); }

 private:
  fs::Entry toEntry(const std::string& name, const Attrs& a) const;
  // Bytes per read and per write request for streams: larger than the
  // 32 KiB every server takes where the server's limits say it takes them.
  // Asked once.
  struct RequestLengths {
    uint32_t read, write;
  };
  RequestLengths requestLengths(const base::Context& ctx);
  apperr::Status removeTree(const base::Context& ctx, const std::string& path, const Attrs& a);

  std::shared_ptr<SessionChannel> channel_;  // null when over a client of its own
  std::shared_ptr<Client> client_;
  const std::string kind_;
  const std::string id_;
  IDNames names_;
  std::atomic<uint32_t> readLength_{0};  // 0 until asked
  std::atomic<uint32_t> writeLength_{0};

  base::Mutex mu_;
  std::optional<std::string> home_ GUARDED_BY(mu_);
  std::optional<apperr::Error> homeErr_ GUARDED_BY(mu_);
};

// At most one file system of each kind per session, opened when first
// asked for. Thread-safe; the lock is never held while one opens.
class FileSystems {
 public:
  explicit FileSystems(session::Manager& sessions) : sessions_(sessions) {}
  ~FileSystems();  // closes every file system

  // The session's file system of this kind, opened on first use. The
  // session's lookup error is returned as it is. When the server refuses a
  // transfer channel, transfers share the session's browsing channel.
  apperr::Result<std::shared_ptr<FileSystem>> For(const std::string& sessionId, const std::string& kind);
  // Takes the session's file systems out of the table and closes them (the
  // session was lost, failed or disconnected).
  void Drop(const std::string& sessionId);

 private:
  // The server turned down another channel on the connection.
  static bool Refused(const apperr::Error& err);

  session::Manager& sessions_;
  base::Mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<FileSystem>> open_ GUARDED_BY(mu_);
};

// The file system's version of an SFTP failure: the kinds fs::Classify
// knows (not found, permission denied), a connection that ended or broke
// marked fs::kErrDisconnected (its error kept as the cause), everything
// else unchanged.
apperr::Error ToFSError(const apperr::Error& err);

}  // namespace sftp
