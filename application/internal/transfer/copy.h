// The copy engine: expands requests and copies one item at a time for the
// queue (transfer/job.h is the seam between them).
//
// A copy never writes the final file until its data is complete: it writes
// a partial file (beside the destination on a server, in a private staging
// folder for downloads) and renames it at the end. A later run continues a
// partial file only from the length its writes are known to have reached
// without a gap, and only while the source is unchanged. Only regular
// files are opened; a pipe, socket or device is refused by name before
// anything opens it, so nothing can block on one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "transfer/job.h"

namespace transfer {

// The address a downloaded file is marked with, as desktop file managers
// read it from user.xdg.origin.url: "sftp://user@host:port/path", with
// everything but unreserved characters and "/" percent-encoded and an IPv6
// host in brackets.
std::string OriginURL(const std::string& user, const std::string& host, int port, const std::string& path);

class CopyEngine final : public Engine {
 public:
  // The origin address of a remote file of a session ("" when unknown:
  // the download is then not marked).
  using OriginFor = std::function<std::string(const std::string& sessionId, const std::string& path)>;
  explicit CopyEngine(OriginFor origin = {}) : origin_(std::move(origin)) {}

  apperr::Result<std::vector<Planned>> Expand(const base::Context& ctx, fs::FS& src, fs::FS& dst,
                                              const Request& request) override;
  apperr::Result<Outcome> Copy(const base::Context& ctx, Job& job) override;

 private:
  struct Leftover;
  apperr::Result<std::string> conflictAction(const base::Context& ctx, Job& job, const fs::Entry& source);
  std::string leftoverKey(const Job& job) const;
  void keepLeftover(const Job& job);
  std::shared_ptr<ItemFiles> takeLeftover(const Job& job, const SourceStamp& stamp);

  const OriginFor origin_;
  // Partial files left by runs that failed or paused, by destination, so
  // that a new request for the same file (after a reconnect, say) can be
  // answered "resume" and continue one. Entries whose item has since
  // removed or finished its partial file are dropped when met.
  base::Mutex mu_;
  std::map<std::string, std::weak_ptr<ItemFiles>> leftovers_ GUARDED_BY(mu_);
};

}  // namespace transfer
