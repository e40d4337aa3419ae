// The user's own disk. Stateless and safe to use from any thread.
//
// Paths that reach it come from the page, so every open that must not be
// led elsewhere uses O_NOFOLLOW relative to a held folder descriptor, and
// every open for reading uses O_NONBLOCK plus an fstat check so that a FIFO
// or a device in a listing can never hang the calling thread.
#pragma once

#include "fs/fs.h"

namespace fs {

class Local final : public FS, public SafeCopy, public PartialFiles {
 public:
  std::string Kind() const override { return "local"; }
  // The XDG Desktop folder when it exists, else the home folder.
  apperr::Result<std::string> Home(const base::Context& ctx) override;
  apperr::Result<std::vector<Entry>> ReadDir(const base::Context& ctx,
                                             const std::string& dir) override;
  apperr::Result<Entry> Stat(const base::Context& ctx, const std::string& path) override;
  apperr::Result<std::unique_ptr<ReadStream>> Open(const base::Context& ctx,
                                                   const std::string& path) override;
  apperr::Result<std::unique_ptr<WriteCloser>> OpenWrite(const base::Context& ctx,
                                                         const std::string& path,
                                                         bool append) override;
  apperr::Status Mkdir(const base::Context& ctx, const std::string& path) override;
  apperr::Status Rename(const base::Context& ctx, const std::string& oldPath,
                        const std::string& newPath) override;
  apperr::Status Remove(const base::Context& ctx, const std::string& path) override;
  apperr::Status RemoveAll(const base::Context& ctx, const std::string& path) override;
  apperr::Status Chtimes(const base::Context& ctx, const std::string& path,
                         base::SystemTime t) override;
  apperr::Status Close() override { return {}; }

  SafeCopy* SafeCopyOps() override { return this; }
  apperr::Result<std::unique_ptr<ReadStream>> OpenNoFollow(const base::Context& ctx,
                                                           const std::string& path) override;
  // A folder ".shellwick-part-<random>" with mode 0700.
  apperr::Result<PrivateDir> MkdirPrivate(const base::Context& ctx,
                                          const std::string& parent) override;
  PartialFiles* PartialFileOps() override { return this; }
  apperr::Result<Entry> Lstat(const base::Context& ctx, const std::string& path) override;
  apperr::Result<std::unique_ptr<WriteCloser>> OpenAt(const base::Context& ctx, const std::string& path,
                                                      int64_t offset) override;
  apperr::Status Chmod(const base::Context& ctx, const std::string& path, uint32_t perm) override;
  bool ReplacesInOneStep() const override { return true; }  // rename(2)

  // Sets the extended attribute user.xdg.origin.url to origin.
  apperr::Status MarkDownloaded(const base::Context& ctx, const std::string& path,
                                const std::string& origin) override;
};

// The folder XDG names for key ("DESKTOP", "DOCUMENTS", "DOWNLOAD"…) in
// $XDG_CONFIG_HOME/user-dirs.dirs, with $HOME expanded; "" when it is not
// configured.
std::string XdgUserDir(const std::string& key);
// $HOME, else the password database's home of this user; "" when neither.
std::string HomeDir();

}  // namespace fs
