// Owner and group names of a server, from its /etc/passwd and /etc/group,
// read once in the background over SFTP. Listings never wait for them: until
// the names have arrived (or when a file cannot be read) ids show as
// numbers. The files are read with a byte cap and a time limit, so a server
// whose file is a link to an endless stream costs neither memory nor time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "sftp/client.h"

namespace sftp {

// Bytes read of each file at most; a real passwd file is a few KiB, a
// directory server's export may be a few hundred.
inline constexpr std::size_t kIDFileCap = 1024 * 1024;
// Lines longer than this end the reading of the file, as in OpenSSH's own
// parsers of these files.
inline constexpr std::size_t kIDLineCap = 64 * 1024;

// id → name from passwd or group text: "name:x:id:…" lines; comments, empty
// lines and lines without a decimal 32-bit third field are skipped, a later
// line for the same id replaces an earlier one, and a line longer than
// kIDLineCap ends the parse (what came before it is kept).
std::map<uint32_t, std::string> ParseIDFile(std::string_view text);

// The first cap bytes of a remote file (fewer at its end), with ctx bounding
// the whole read.
apperr::Result<std::string> ReadCapped(const base::Context& ctx, Client& c, const std::string& path, std::size_t cap);

class IDNames {
 public:
  IDNames() = default;
  ~IDNames();  // waits for the loader
  IDNames(const IDNames&) = delete;
  IDNames& operator=(const IDNames&) = delete;

  // Starts loading over c (once; later calls do nothing). The loader stops
  // at timeLimit, or when the client ends.
  void Start(std::shared_ptr<Client> c, std::chrono::milliseconds timeLimit = std::chrono::seconds(10));
  bool Loaded() const { return loaded_.load(); }
  // The user's or group's name when known, else the id in decimal.
  std::string User(uint32_t uid) const;
  std::string Group(uint32_t gid) const;

 private:
  mutable base::Mutex mu_;
  std::map<uint32_t, std::string> users_ GUARDED_BY(mu_);
  std::map<uint32_t, std::string> groups_ GUARDED_BY(mu_);
  std::atomic<bool> started_{false};
  std::atomic<bool> loaded_{false};
  base::CancelFunc stop_;
  std::thread loader_;
};

}  // namespace sftp
