// The one interface every file operation goes through, local disk and SFTP
// alike, and the directory entry the page receives in listings.
//
// Paths are POSIX text on both sides ("/" separator, absolute = starts with
// "/"); Join, Dir and Base therefore live in fs/path.h and are shared by
// every implementation. Every failure an operation returns is an apperr
// record made by Classify (fs/errors.h), with a message for the user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "base/json.h"

namespace fs {

// The mode word: nine permission bits at the bottom, type and special flags
// at the top. The bits keep the layout the page knows; ModeString spells
// them as letters.
namespace mode {
inline constexpr uint32_t kDir = 1u << 31;
inline constexpr uint32_t kAppend = 1u << 30;
inline constexpr uint32_t kExclusive = 1u << 29;
inline constexpr uint32_t kTemporary = 1u << 28;
inline constexpr uint32_t kSymlink = 1u << 27;
inline constexpr uint32_t kDevice = 1u << 26;
inline constexpr uint32_t kNamedPipe = 1u << 25;
inline constexpr uint32_t kSocket = 1u << 24;
inline constexpr uint32_t kSetuid = 1u << 23;
inline constexpr uint32_t kSetgid = 1u << 22;
inline constexpr uint32_t kCharDevice = 1u << 21;
inline constexpr uint32_t kSticky = 1u << 20;
inline constexpr uint32_t kIrregular = 1u << 19;
inline constexpr uint32_t kPerm = 0777;
}  // namespace mode

// The mode word of a POSIX st_mode (as stat and SFTP attributes carry it):
// permission bits copied, file type and set-id/sticky bits mapped to flags.
uint32_t ModeFromPosix(uint32_t posixMode);
// The mode word as text: one letter per set flag from bit 31 down
// ("dalTLDpSugct?"), or "-" when none is set, then "rwxrwxrwx" with "-" for
// clear bits. A 0755 directory reads "drwxr-xr-x".
std::string ModeString(uint32_t mode);

// One directory entry. Sizes and times are as the file system reports them;
// perm is not stored, it is spelled from mode when the entry is sent.
struct Entry {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;
  base::SystemTime modTime{};
  bool isDir = false;   // also true for a link whose target is a directory
  bool isLink = false;  // the entry itself is a symbolic link
  std::string linkTarget;
  std::string owner;  // remote entries: user name or numeric id
  std::string group;  // remote entries: group name or numeric id
  std::string attrs;  // attribute letters; always empty on Linux

  bool operator==(const Entry&) const = default;
};

// JSON in the page's key order: name, size, mode, perm, modTime, isDir,
// isLink, then linkTarget, owner, group, attrs only when not empty.
base::Json ToJson(const Entry& e);
// The same for nlohmann's conversions (lists of entries as bound results).
inline void to_json(base::Json& j, const Entry& e) { j = ToJson(e); }
// modTime's text: RFC 3339 in the local time zone, fractional seconds only
// when not zero (trailing zeros dropped), "Z" for a zero offset.
std::string FormatModTime(base::SystemTime t);

// Identity of a file on its device, for telling whether a path still names
// the same object.
struct FileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileID&) const = default;
};

class WriteCloser;

// A readable, seekable stream. Not safe for concurrent use.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Up to max bytes; 0 at the end of the file.
  virtual apperr::Result<std::size_t> Read(char* buf, std::size_t max) = 0;
  // whence is SEEK_SET, SEEK_CUR or SEEK_END; returns the new offset.
  virtual apperr::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual apperr::Status Close() = 0;
  // Copies up to limit bytes from the current position into dst, in file
  // order; fewer only when the file ends first. Returns the bytes copied.
  // The plain form reads and writes one buffer at a time; a remote stream
  // keeps many reads in flight.
  virtual apperr::Result<int64_t> WriteTo(const base::Context& ctx, WriteCloser& dst, int64_t limit);
};

// A writable stream. Not safe for concurrent use.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual apperr::Status Write(std::string_view data) = 0;
  // Copies everything src has left; returns the number of bytes copied.
  virtual apperr::Result<int64_t> ReadFrom(const base::Context& ctx, ReadStream& src) = 0;
  virtual apperr::Status Close() = 0;
  // The file offset below which every byte this stream was given is known
  // to be written, with no gap: the starting offset plus each write the
  // file system confirmed, counted in file order and only up to the first
  // that failed or was not confirmed. Past it a cut-off copy may have left
  // later blocks without earlier ones. -1 when the stream cannot tell.
  // Read it from the thread that writes.
  virtual int64_t Committed() const { return -1; }
  // Gives the file this modification (and access) time when it is closed,
  // after the last write. False when the stream cannot; the caller then
  // sets it on the path.
  virtual bool SetTimesOnClose(base::SystemTime) { return false; }
};

// A folder made with owner-only rights, remembered by identity so that a
// later swap of the path for something else is noticed.
class PrivateDir {
 public:
  PrivateDir(std::string path, FileID id) : path_(std::move(path)), id_(id) {}
  const std::string& Path() const { return path_; }
  const FileID& ID() const { return id_; }
  // Whether the path, not followed if it is a link, is still that folder.
  bool Intact() const;

 private:
  std::string path_;
  FileID id_;
};

// The copy engine's safety aids, offered by the local file system only.
class SafeCopy {
 public:
  virtual ~SafeCopy() = default;
  // Opens a regular file for reading; a link or anything but a regular file
  // is refused with invalid_argument.
  virtual apperr::Result<std::unique_ptr<ReadStream>> OpenNoFollow(const base::Context& ctx,
                                                                   const std::string& path) = 0;
  // Creates a new owner-only folder inside parent.
  virtual apperr::Result<PrivateDir> MkdirPrivate(const base::Context& ctx,
                                                  const std::string& parent) = 0;
  // Marks a file as downloaded from origin (an address such as
  // "sftp://user@host/path"). Errors are not mapped; the caller treats them
  // as not fatal.
  virtual apperr::Status MarkDownloaded(const base::Context& ctx, const std::string& path,
                                        const std::string& origin) = 0;
};

// What the copy engine needs to continue and finish partial files; both
// file systems offer it. Nothing here follows a link at path.
class PartialFiles {
 public:
  virtual ~PartialFiles() = default;
  // Status of path itself (a link is reported as the link).
  virtual apperr::Result<Entry> Lstat(const base::Context& ctx, const std::string& path) = 0;
  // Opens an existing regular file for writing at offset, cutting off
  // whatever lies past it first, so a resumed copy never keeps bytes it
  // cannot vouch for. A link or anything but a regular file is refused.
  virtual apperr::Result<std::unique_ptr<WriteCloser>> OpenAt(const base::Context& ctx,
                                                              const std::string& path,
                                                              int64_t offset) = 0;
  // Sets the nine permission bits (mode::kPerm) of a file.
  virtual apperr::Status Chmod(const base::Context& ctx, const std::string& path,
                               uint32_t perm) = 0;
  // Whether Rename replaces an existing file in one step, so that readers
  // see the old file or the new one and never neither.
  virtual bool ReplacesInOneStep() const = 0;
};

// A file system. Implementations are safe for concurrent use; operations
// that take a context honour it where the underlying call allows.
class FS {
 public:
  virtual ~FS() = default;

  // "local", or the SFTP kind given at opening ("sftp-browse", "sftp-xfer").
  virtual std::string Kind() const = 0;
  // The folder a pane shows when no path is given.
  virtual apperr::Result<std::string> Home(const base::Context& ctx) = 0;
  // Every entry of a folder (not "." and ".."), links resolved.
  virtual apperr::Result<std::vector<Entry>> ReadDir(const base::Context& ctx,
                                                     const std::string& dir) = 0;
  // Status of a path, following links.
  virtual apperr::Result<Entry> Stat(const base::Context& ctx, const std::string& path) = 0;
  // Opens for reading, following links.
  virtual apperr::Result<std::unique_ptr<ReadStream>> Open(const base::Context& ctx,
                                                           const std::string& path) = 0;
  // Opens for writing without ever writing through a link: a link at path
  // is refused with invalid_argument; a file that appears between the check
  // and the open is not overwritten.
  virtual apperr::Result<std::unique_ptr<WriteCloser>> OpenWrite(const base::Context& ctx,
                                                                 const std::string& path,
                                                                 bool append) = 0;
  virtual apperr::Status Mkdir(const base::Context& ctx, const std::string& path) = 0;
  // Renames or moves within this file system; errors name newPath.
  virtual apperr::Status Rename(const base::Context& ctx, const std::string& oldPath,
                                const std::string& newPath) = 0;
  // A file or an empty folder.
  virtual apperr::Status Remove(const base::Context& ctx, const std::string& path) = 0;
  // A file, a link (itself) or a whole tree; links inside are never followed.
  virtual apperr::Status RemoveAll(const base::Context& ctx, const std::string& path) = 0;
  // Sets access and modification time.
  virtual apperr::Status Chtimes(const base::Context& ctx, const std::string& path,
                                 base::SystemTime t) = 0;
  virtual apperr::Status Close() = 0;

  // The copy engine's aids when this file system has them.
  virtual SafeCopy* SafeCopyOps() { return nullptr; }
  virtual PartialFiles* PartialFileOps() { return nullptr; }
};

// A file system whose listings can be read without resolving links, and
// have them resolved later (two round trips each, so a remote cache does it
// in the background).
class RemoteFS : public FS {
 public:
  // The channel id the session knows this file system by.
  virtual std::string ID() const = 0;
  // Like ReadDir, without link resolution: isDir of a link is its own flag.
  virtual apperr::Result<std::vector<Entry>> ReadNames(const base::Context& ctx,
                                                       const std::string& dir) = 0;
  // Fills linkTarget and, for links to folders, isDir of the links among
  // entries (names relative to dir). Fails when ctx ends first.
  virtual apperr::Status ResolveLinks(const base::Context& ctx, const std::string& dir,
                                      std::vector<Entry>& entries) = 0;
};

}  // namespace fs
