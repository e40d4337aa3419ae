/*
 * Forwards the page's transfer calls to the queue, which holds the transfer state.
 * UploadTouchedFolders stands apart: it works out from a list of items which remote folders
 * uploads may have changed.
 */
#include "app/transfer_service.h"

#include <set>

#include "fs/path.h"

namespace app {

void from_json(const base::Json& j, EnqueueRequest& r) {
  // at throws when a field is absent, so all five are required.
  j.at("sessionId").get_to(r.sessionId);
  j.at("direction").get_to(r.direction);
  j.at("srcDir").get_to(r.srcDir);
  j.at("paths").get_to(r.paths);
  j.at("dstDir").get_to(r.dstDir);
}

apperr::Result<std::string> TransferService::Enqueue(const base::Context& ctx,
                                                     EnqueueRequest request) {
  // Puts a time limit on the Enqueue call itself; the context is cancelled as soon as the call
  // returns, whether it succeeded or not.
  auto [limited, cancel] = base::WithTimeout(ctx, kExpandLimit);
  transfer::Request r{std::move(request.sessionId), std::move(request.direction),
                      std::move(request.srcDir), std::move(request.paths),
                      std::move(request.dstDir), false};
  auto batch = queue_.Enqueue(limited, r);
  cancel();
  return batch;
}

apperr::Status TransferService::Pause(std::string id) { return queue_.Pause(id); }
apperr::Status TransferService::Resume(std::string id) { return queue_.Resume(id); }
apperr::Status TransferService::Cancel(std::string id) { return queue_.Cancel(id); }
apperr::Status TransferService::Retry(std::string id) { return queue_.Retry(id); }

apperr::Status TransferService::PauseAll(std::string sessionId) {
  // The queue's bulk calls give no result to pass on, so these methods always report success.
  queue_.PauseAll(sessionId);
  return {};
}
apperr::Status TransferService::ResumeAll(std::string sessionId) {
  queue_.ResumeAll(sessionId);
  return {};
}
apperr::Status TransferService::ClearFinished(std::string sessionId) {
  queue_.ClearFinished(sessionId);
  return {};
}
apperr::Status TransferService::SetConcurrency(int n) {
  queue_.SetConcurrency(n);
  return {};
}
apperr::Result<std::vector<transfer::Item>> TransferService::Snapshot() { return queue_.Snapshot(); }

bridge::Service TransferService::Bind() {
  return {"TransferService",
          {bridge::Bind("Enqueue", this, &TransferService::Enqueue),
           bridge::Bind("Pause", this, &TransferService::Pause),
           bridge::Bind("Resume", this, &TransferService::Resume),
           bridge::Bind("Cancel", this, &TransferService::Cancel),
           bridge::Bind("Retry", this, &TransferService::Retry),
           bridge::Bind("PauseAll", this, &TransferService::PauseAll),
           bridge::Bind("ResumeAll", this, &TransferService::ResumeAll),
           bridge::Bind("ClearFinished", this, &TransferService::ClearFinished),
           bridge::Bind("SetConcurrency", this, &TransferService::SetConcurrency),
           bridge::Bind("Snapshot", this, &TransferService::Snapshot)}};
}

std::vector<std::pair<std::string, std::string>> UploadTouchedFolders(
    const std::vector<transfer::Item>& items) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& i : items) {
    if (i.direction != transfer::kUpload || i.dstDir.empty()) continue;
    // Failed and canceled uploads count too, as they may have written something before they
    // stopped.
    if (i.state != transfer::kRunning && i.state != transfer::kDone &&
        i.state != transfer::kFailed && i.state != transfer::kCanceled)
      continue;
    // Cleaned so that the comparison with d below is between like forms. With dstDir "/srv" and
    // dst "/srv/a/b/f", the loop adds "/srv/a/b", "/srv/a" and "/srv".
    std::string top = fs::Clean(i.dstDir);
    // From the file's own folder up to the request's destination: each was
    // written into, or gained a folder the copy created.
    for (std::string d = fs::Clean(fs::Dir(i.dst));; d = fs::Dir(d)) {
      // The set drops repeats per session, while out keeps the order of first sight.
      if (seen.insert({i.sessionId, d}).second) out.emplace_back(i.sessionId, d);
      // The length test ends the climb when the file lies outside top, and the last test ends it
      // at a root, where Dir returns its own argument.
      if (d == top || d.size() <= top.size() || d == fs::Dir(d)) break;
    }
  }
  return out;
}

}  // namespace app
