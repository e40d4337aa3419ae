// The transfer panel's service: queue copies between this computer and a
// server, and steer them. Each call goes to the transfer queue as it is.
#pragma once

#include <string>
#include <vector>

#include "bridge/registry.h"
#include "transfer/queue.h"

namespace app {

// What the page asks to copy: names inside srcDir, into dstDir.
struct EnqueueRequest {
  std::string sessionId;
  std::string direction;  // "upload" or "download"
  std::string srcDir;
  std::vector<std::string> paths;
  std::string dstDir;
};
void from_json(const base::Json& j, EnqueueRequest& r);

class TransferService {
 public:
  explicit TransferService(transfer::Queue& queue) : queue_(queue) {}

  // Expanding a request (reading whole trees on a server) may take this long.
  static constexpr auto kExpandLimit = std::chrono::seconds(300);

  // The batch id.
  apperr::Result<std::string> Enqueue(const base::Context& ctx, EnqueueRequest request);
  apperr::Status Pause(std::string id);
  apperr::Status Resume(std::string id);
  apperr::Status Cancel(std::string id);
  apperr::Status Retry(std::string id);
  apperr::Status PauseAll(std::string sessionId);
  apperr::Status ResumeAll(std::string sessionId);
  apperr::Status ClearFinished(std::string sessionId);
  apperr::Status SetConcurrency(int n);
  apperr::Result<std::vector<transfer::Item>> Snapshot();

  bridge::Service Bind();

 private:
  transfer::Queue& queue_;
};

// The remote folders an upload has written into or created, as (session,
// folder) pairs without repeats: every folder from the request's
// destination down to each file's own, for items that are running or have
// ended so that the server's listings changed. Their cached listings are
// stale.
std::vector<std::pair<std::string, std::string>> UploadTouchedFolders(
    const std::vector<transfer::Item>& items);

}  // namespace app
