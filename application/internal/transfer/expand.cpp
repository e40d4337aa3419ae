/*
 * Turns a transfer request into a flat list of files to copy, each with a source and a destination
 * path. ExpandRequest checks and stats the requested names, then has ReadTree list the folders
 * among them with several threads that share one locked table. Only once those threads are joined
 * does it walk the finished listings, on its own thread, to build the plan. An error at either
 * stage fails the whole request, so a caller gets a complete plan or none.
 */
#include "transfer/expand.h"

#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "fs/errors.h"
#include "fs/path.h"

namespace transfer {
namespace {

// The readers' shared table. Each reader takes the next folder, reads it
// without the lock, and files the result under the lock, queueing the
// folders found in it; the walk is over when nothing is queued or being
// read.
struct Walk {
  explicit Walk(TreeLimits l) : limits(l) {}
  const TreeLimits limits;
  base::Mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, int>> todo GUARDED_BY(mu);  // folder and its depth
  // Paths stay here after they leave the queue, so a folder requested twice is read once.
  std::set<std::string> seen GUARDED_BY(mu);
  // Folders taken off the queue whose results are not yet filed. An empty queue alone does not end
  // the walk, because one of these may still add to it.
  int reading GUARDED_BY(mu) = 0;
  std::size_t entries GUARDED_BY(mu) = 0;
  std::optional<apperr::Error> failed GUARDED_BY(mu);
  std::map<std::string, std::vector<fs::Entry>> read GUARDED_BY(mu);

  void queueLocked(const std::string& dir, int depth) REQUIRES(mu) {
    if (seen.insert(dir).second) todo.emplace_back(dir, depth);
  }
  bool overLocked() REQUIRES(mu) { return failed.has_value() || (todo.empty() && reading == 0); }
};

void ReadFolders(const base::Context& ctx, const base::CancelFunc& stop, fs::FS& fs, Walk& w) {
  base::MutexLock lk(w.mu);
  for (;;) {
    while (!w.overLocked() && w.todo.empty() && !ctx.Done()) w.cv.wait(lk.Native());
    // The first failure is kept: stop() also ends this context, and the cancellation must not
    // replace the error that caused it.
    if (!w.failed && ctx.Done()) w.failed = *ctx.Err();
    if (w.overLocked()) {
      w.cv.notify_all();
      return;
    }
    auto [dir, depth] = std::move(w.todo.front());
    w.todo.pop_front();
    ++w.reading;
    lk.Unlock();
    auto entries = fs.ReadDir(ctx, dir);
    lk.Lock();
    // The lock is held from here until the subfolders are queued, so no reader can see an empty
    // queue and a zero count in between and leave early.
    --w.reading;
    if (!entries.ok()) {
      if (!w.failed) w.failed = entries.error();
    } else {
      // The total runs over all folders and counts files and links too. Reaching the limit exactly
      // is allowed.
      w.entries += entries->size();
      if (w.entries > w.limits.entries && !w.failed) w.failed = TreeTooLarge(w.limits.entries);
      for (const auto& e : *entries) {
        if (w.failed) break;
        // Checked before files and links are skipped, because ExpandRequest joins their names into
        // destination paths as well.
        if (!fs::SafeSegment(e.name)) {
          w.failed = NotAFileName(e.name);
          break;
        }
        // A link to a folder stays in its parent's listing but is not followed, so links cannot
        // lead the walk in circles.
        if (!e.isDir || e.isLink) continue;
        // Requested folders have depth 0. With a limit of 2, a/b/c is read at depth 2, and a
        // folder inside it fails the walk.
        if (depth >= w.limits.depth) {
          w.failed = TreeTooDeep(fs::Join({dir, e.name}), w.limits.depth);
          break;
        }
        w.queueLocked(fs::Join({dir, e.name}), depth + 1);
      }
      // Moved only now, since the loop above still reads the entries.
      if (!w.failed) w.read.emplace(dir, std::move(*entries));
    }
    if (w.failed) {
      // The other readers' calls return early. Cancelling runs the
      // context's callbacks here, and one of them takes the lock.
      lk.Unlock();
      stop();
      lk.Lock();
    }
    w.cv.notify_all();
  }
}

// 1000000 as "1,000,000".
std::string WithCommas(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: for 12345, at i = 2 three are
    // left, giving 12,345.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

apperr::Error NotAFileName(const std::string& name) {
  return apperr::Error::New(apperr::kInvalidArgument,
                            "\u201c" + name + "\u201d is not a file name, so the transfer was stopped.");
}

// The message shows just the last part of the path; the full path goes in the detail.
apperr::Error TreeTooDeep(const std::string& folder, int depth) {
  return apperr::Error::New(apperr::kInvalidArgument,
                            "\u201c" + fs::Base(folder) + "\u201d lies more than " + std::to_string(depth) +
                                " folders deep, so the transfer was stopped. The server may list a folder "
                                "inside itself; copy a folder further down instead.")
      .WithDetail(folder);
}

apperr::Error TreeTooLarge(std::size_t entries) {
  return apperr::Error::New(apperr::kInvalidArgument,
                            "These folders hold more than " + WithCommas(entries) +
                                " files and folders, too many to copy at once. Copy fewer folders at a time.");
}

apperr::Result<std::map<std::string, std::vector<fs::Entry>>> ReadTree(const base::Context& ctx, fs::FS& fs,
                                                                         const std::vector<std::string>& folders,
                                                                         int readers, TreeLimits limits) {
  auto [walkCtx, stop] = base::WithCancel(ctx);
  Walk w(limits);
  {
    base::MutexLock lk(w.mu);
    for (const auto& f : folders) w.queueLocked(f, 0);
  }
  // Ends the walk when the caller's context ends, so readers waiting for
  // work wake up.
  base::StopCallback onEnd = walkCtx.OnDone([&w] {
    base::MutexLock lk(w.mu);
    w.cv.notify_all();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) threads.emplace_back([&, c = walkCtx, s = stop] { ReadFolders(c, s, fs, w); });
  // The threads hold references to w and fs, so they must finish before this function returns.
  for (auto& t : threads) t.join();
  onEnd.Reset();
  stop();
  base::MutexLock lk(w.mu);
  if (w.failed) return fs::Classify(*w.failed, folders.empty() ? "" : folders.front());
  // Catches a caller's context that ended after the readers had finished. It asks ctx, not
  // walkCtx, which stop() has just cancelled.
  if (auto err = ctx.Err()) return fs::Classify(*err, folders.empty() ? "" : folders.front());
  return std::move(w.read);
}

apperr::Result<std::vector<Planned>> ExpandRequest(const base::Context& ctx, fs::FS& src, fs::FS&,
                                                   const Request& request) {
  struct Root {
    std::string path;
    fs::Entry entry;
  };
  std::vector<Root> roots;
  std::vector<std::string> folders;
  for (const auto& name : request.paths) {
    if (!fs::SafeSegment(name)) return NotAFileName(name);
    std::string path = fs::Join({request.srcDir, name});
    auto e = src.Stat(ctx, path);
    if (!e.ok()) return e.error();
    // The destination name is built from this, so it follows the requested path and not whatever
    // name Stat filled in.
    e->name = fs::Base(path);
    if (e->isDir) folders.push_back(path);
    roots.push_back({path, std::move(*e)});
  }
  std::map<std::string, std::vector<fs::Entry>> tree;
  if (!folders.empty()) {
    auto read = ReadTree(ctx, src, folders);
    if (!read.ok()) return apperr::From(read.error());
    tree = std::move(*read);
  }

  std::vector<Planned> out;
  // Depth first in the order read; explicit stack so a deep tree cannot
  // overflow the thread's stack.
  struct Visit {
    std::string src, dst;
    // Points into roots or tree, neither of which changes during the walk below.
    const fs::Entry* entry;
  };
  for (const auto& root : roots) {
    std::vector<Visit> stack{{root.path, fs::Join({request.dstDir, root.entry.name}), &root.entry}};
    while (!stack.empty()) {
      if (auto err = ctx.Err()) return fs::Classify(*err, request.srcDir);
      Visit v = std::move(stack.back());
      stack.pop_back();
      // Only non-folders are planned, so an empty folder adds nothing to the result.
      if (!v.entry->isDir) {
        out.push_back({v.entry->name, v.src, v.dst, v.entry->size});
        continue;
      }
      if (v.entry->isLink) continue;  // a link to a folder: nothing below it
      // Paths are joined here the same way as in ReadFolders, so they match the keys it stored.
      auto it = tree.find(v.src);
      if (it == tree.end()) continue;
      // Pushed in reverse so they pop in listing order: a, b, c go on as c, b, a, and a is
      // finished with all below it before b starts.
      const auto& entries = it->second;
      // Every name here passed SafeSegment when the tree was read.
      for (auto e = entries.rbegin(); e != entries.rend(); ++e)
        stack.push_back({fs::Join({v.src, e->name}), fs::Join({v.dst, e->name}), &*e});
    }
  }
  return out;
}

}  // namespace transfer
