// A remote server in memory for the cache's tests: folders of entries,
// links with targets, reads that can be held while a test acts, and counts
// of what was asked.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dircache/dircache.h"
#include "fs/errors.h"
#include "fs/path.h"

namespace dircache::testing {

inline fs::Entry Dir(std::string name) {
  fs::Entry e;
  e.name = std::move(name);
  e.isDir = true;
  e.mode = fs::mode::kDir | 0755;
  return e;
}
inline fs::Entry File(std::string name, int64_t size = 0) {
  fs::Entry e;
  e.name = std::move(name);
  e.size = size;
  e.mode = 0644;
  return e;
}
// A link as a directory read without resolution shows it: no target, not a
// folder.
inline fs::Entry Link(std::string name) {
  fs::Entry e;
  e.name = std::move(name);
  e.isLink = true;
  e.mode = fs::mode::kSymlink | 0777;
  return e;
}

class FakeServer {
 public:
  // Folder contents; a read takes a copy when it starts.
  void Put(const std::string& dir, std::vector<fs::Entry> entries) {
    std::lock_guard lk(mu_);
    dirs_[dir] = std::move(entries);
  }
  // A link's target, as an absolute path (or any text for a dangling one).
  void PutLink(const std::string& path, std::string target) {
    std::lock_guard lk(mu_);
    links_[path] = std::move(target);
  }
  // Reads of path fail with err from now on.
  void Fail(const std::string& dir, apperr::Error err) {
    std::lock_guard lk(mu_);
    failures_.insert_or_assign(dir, std::move(err));
  }
  // Reads that start while holding is on wait, after taking their copy,
  // until Release.
  void Hold(bool on) {
    std::lock_guard lk(mu_);
    holding_ = on;
  }
  void Release(int seq) {
    std::lock_guard lk(mu_);
    released_.insert(seq);
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lk(mu_);
    releaseAll_ = true;
    cv_.notify_all();
  }
  // Blocks until n reads have started.
  void WaitReads(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reads_ >= n; });
  }
  int Reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  int MaxRunning() {
    std::lock_guard lk(mu_);
    return maxRunning_;
  }
  // Paths of the reads in the order they started.
  std::vector<std::string> ReadOrder() {
    std::lock_guard lk(mu_);
    return order_;
  }
  int LinkRequests() {
    std::lock_guard lk(mu_);
    return linkRequests_;
  }

  RemoteSource Source(const std::string& session) {
    RemoteSource src;
    src.session = session;
    src.fetch = [this](const base::Context& ctx, const std::string& dir) { return read(ctx, dir); };
    src.resolveLinks = [this](const base::Context& ctx, const std::string& dir,
                              std::vector<fs::Entry>& entries) { return resolve(ctx, dir, entries); };
    return src;
  }

 private:
  apperr::Result<std::vector<fs::Entry>> read(const base::Context& ctx, const std::string& dir) {
    std::unique_lock lk(mu_);
    int seq = ++reads_;
    order_.push_back(dir);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    cv_.notify_all();
    auto failure = failures_.find(dir);
    std::optional<apperr::Error> err;
    if (failure != failures_.end()) err = failure->second;
    auto it = dirs_.find(dir);
    std::vector<fs::Entry> copy = it == dirs_.end() ? std::vector<fs::Entry>{} : it->second;
    if (!err && it == dirs_.end()) err = fs::Classify(fs::PathError("opendir", dir, ENOENT), dir);
    if (holding_) {
      lk.unlock();
      auto wake = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      lk.lock();
      cv_.wait(lk, [&] { return releaseAll_ || released_.count(seq) || ctx.Done(); });
    }
    --running_;
    if (ctx.Done()) return fs::Classify(*ctx.Err(), dir);
    if (err) return *err;
    return copy;
  }

  // As the SFTP file system does: the link's text, and whether following it
  // ends at a folder (a dangling link or a loop leaves isDir false).
  apperr::Status resolve(const base::Context& ctx, const std::string& dir,
                         std::vector<fs::Entry>& entries) {
    std::lock_guard lk(mu_);
    for (auto& e : entries) {
      if (!e.isLink) continue;
      if (ctx.Done()) return *ctx.Err();
      ++linkRequests_;
      std::string path = fs::Join({dir, e.name});
      auto l = links_.find(path);
      e.linkTarget = l == links_.end() ? "" : l->second;
      e.isDir = isFolderLocked(path, 0);
    }
    return {};
  }

  bool isFolderLocked(const std::string& path, int depth) {
    if (depth > 8) return false;  // a loop
    auto l = links_.find(path);
    if (l != links_.end()) return isFolderLocked(l->second, depth + 1);
    return dirs_.count(path) > 0;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<fs::Entry>> dirs_;
  std::map<std::string, std::string> links_;
  std::map<std::string, apperr::Error> failures_;
  bool holding_ = false, releaseAll_ = false;
  std::set<int> released_;
  int reads_ = 0, running_ = 0, maxRunning_ = 0, linkRequests_ = 0;
  std::vector<std::string> order_;
};

}  // namespace dircache::testing
