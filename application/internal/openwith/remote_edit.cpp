#include "openwith/remote_edit.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "openwith/open_with.h"
#include "fs/path.h"
#include "session/target.h"

namespace openwith {

void to_json(base::Json& j, const FileEdited& e) {
  j = base::Json::object();
  j["sessionId"] = e.sessionId;
  j["path"] = e.path;
  j["name"] = e.name;
  j["error"] = e.error;
}

namespace {

std::string shownName(const std::string& path) { return "“" + DisplayName(fs::Base(path)) + "”"; }

fs::FileID idOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

EditStamp stampOf(const struct stat& st) {
  return {int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, int64_t(st.st_size),
          static_cast<uint64_t>(st.st_ino)};
}

// The status of a regular file itself; nothing for links and the rest.
std::optional<struct stat> regularFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// Empties the folder open as dirfd, never following a link inside it.
void removeContents(int dirfd) {
  DIR* d = ::fdopendir(::dup(dirfd));
  if (!d) return;
  std::vector<std::pair<std::string, bool>> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name, e->d_type == DT_DIR);
  }
  ::closedir(d);
  for (const auto& [name, isDir] : names) {
    if (isDir) {
      const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        removeContents(sub);
        ::close(sub);
      }
      ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dirfd, name.c_str(), 0);
    }
  }
}

// Makes a downloaded copy readable and writable by its owner only: whatever
// mode the server had, a copy never carries an execute bit.
bool makePrivate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

std::string defaultTempRoot() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    struct stat st {};
    if (::stat(run, &st) == 0 && S_ISDIR(st.st_mode)) return run;
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? "/tmp" : tmp.string();
}

}  // namespace

apperr::Result<fs::PrivateDir> MakeEditDir(const std::string& root) {
  std::string tmpl = fs::Join({root.empty() ? defaultTempRoot() : root, "shellwick-edit-XXXXXX"});
  auto fail = [](std::string what) {
    return apperr::Error::New(apperr::kInternal,
                              "We couldn't prepare a local copy for editing. Try again.")
        .WithDetail(std::move(what));
  };
  if (!::mkdtemp(tmpl.data())) return fail(tmpl + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(tmpl.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::rmdir(tmpl.c_str());
    return fail(tmpl + ": not a folder after creation");
  }
  return fs::PrivateDir(tmpl, idOf(st));
}

void RemoveEditDir(const fs::PrivateDir& dir) {
  // Held open and compared by identity, so a folder swapped for a link or
  // another folder after the check is never emptied.
  const int fd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && idOf(st) == dir.ID()) {
    removeContents(fd);
    if (dir.Intact()) ::rmdir(dir.Path().c_str());
  }
  ::close(fd);
}

// A download for opening, from queueing until it is done.
struct EditManager::Pending {
  Key key;
  fs::PrivateDir dir;
  std::string local;
  bool watch = false;
  bool choose = false;
  Pending(Key k, fs::PrivateDir d, bool w, bool c)
      : key(std::move(k)), dir(std::move(d)), local(fs::Join({dir.Path(), fs::Base(key.second)})),
        watch(w), choose(c) {}
  // The queue's last word on the download ("" before the first).
  std::string state;
  std::string itemId;
};

// A watcher's stop switch and its end.
struct EditManager::Watch {
  base::Context ctx;
  base::CancelFunc stop;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;

  void End() {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }
  void WaitEnded() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return ended; });
  }
};

// A downloaded copy. Lock order: the manager's mu_, then the copy's.
struct EditManager::Copy {
  Key key;
  fs::PrivateDir dir;
  std::string local;

  base::Mutex mu;
  std::shared_ptr<Watch> watch GUARDED_BY(mu);  // set while watched
  // The newest version known to be on the server (the download, then each
  // upload that finished).
  EditStamp uploaded GUARDED_BY(mu);
  // Uploads queued, by batch id, with the version each was queued for.
  std::map<std::string, EditStamp> uploads GUARDED_BY(mu);
  // Batches that finished before their enqueue call returned.
  std::set<std::string> finishedEarly GUARDED_BY(mu);

  Copy(Key k, fs::PrivateDir d, std::string l) : key(std::move(k)), dir(std::move(d)), local(std::move(l)) {}
};

EditManager::EditManager(Options options) : opt_(std::move(options)) {}

EditManager::~EditManager() { CloseAll(); }

void EditManager::go(std::function<void(const base::Context&)> fn) { (void)tasks_.Go(std::move(fn)); }

void EditManager::report(const Key& key, std::string message) {
  if (opt_.emit) opt_.emit({key.first, key.second, fs::Base(key.second), std::move(message)});
}

apperr::Status EditManager::Open(const base::Context& ctx, const std::string& s, const std::string& p) {
  return openRemote(ctx, s, p, false, false);
}
apperr::Status EditManager::OpenWith(const base::Context& ctx, const std::string& s,
                                     const std::string& p) {
  return openRemote(ctx, s, p, false, true);
}
apperr::Status EditManager::Edit(const base::Context& ctx, const std::string& s, const std::string& p) {
  return openRemote(ctx, s, p, true, false);
}
apperr::Status EditManager::EditWith(const base::Context& ctx, const std::string& s,
                                     const std::string& p) {
  return openRemote(ctx, s, p, true, true);
}

namespace {
apperr::Error closedError() {
  return apperr::Error::New(apperr::kSessionClosed,
                            "This connection is closed. Reconnect and try again.");
}
// A download that will not finish by itself: the user must act on its item.
bool stalled(const std::string& state) {
  return state == transfer::kFailed || state == transfer::kPaused;
}
}  // namespace

apperr::Status EditManager::openCopy(const base::Context& ctx, const std::shared_ptr<Copy>& copy,
                                     bool edit, bool choose) {
  return opt_.open(ctx, copy->local, edit, choose);
}

std::optional<std::shared_ptr<EditManager::Copy>> EditManager::joinLocked(const Key& key,
                                                                         bool watch, bool choose) {
  if (auto it = copies_.find(key); it != copies_.end()) {
    base::MutexLock clk(it->second->mu);
    if (it->second->watch) return it->second;
  }
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    auto& p = it->second;
    if (p->key != key) continue;
    if (stalled(p->state)) {
      go([dir = p->dir](const base::Context&) { RemoveEditDir(dir); });
      pending_.erase(it);
      return std::nullopt;
    }
    p->watch = p->watch || watch;
    p->choose = p->choose || choose;
    return std::shared_ptr<Copy>();
  }
  return std::nullopt;
}

apperr::Status EditManager::openRemote(const base::Context& ctx, const std::string& sessionId,
                                       const std::string& path, bool watch, bool choose) {
  // The name becomes a local path inside the private folder: it must be
  // exactly one element ("/srv/.." would name the folder's parent).
  if (!fs::IsAbs(path) || !fs::SafeSegment(fs::Base(path)))
    return apperr::Error::New(apperr::kInvalidArgument,
                              "We couldn't open that file. Choose a file in the list and try again.")
        .WithDetail("remote path " + path);
  const Key key{sessionId, path};
  {
    base::MutexLock lk(mu_);
    if (closed_) return closedError();
    if (auto found = joinLocked(key, watch, choose)) {
      lk.Unlock();
      return *found ? openCopy(ctx, *found, watch, choose) : apperr::Status();
    }
  }

  if (auto fsys = opt_.transferFS(ctx, sessionId); !fsys.ok()) return std::move(fsys).error();
  auto dir = MakeEditDir(opt_.tempRoot);
  if (!dir.ok()) return std::move(dir).error();
  auto p = std::make_shared<Pending>(key, *dir, watch, choose);

  std::shared_ptr<Copy> old;
  {
    base::MutexLock lk(mu_);
    if (closed_) {
      lk.Unlock();
      RemoveEditDir(*dir);
      return closedError();
    }
    if (auto found = joinLocked(key, watch, choose)) {
      lk.Unlock();
      RemoveEditDir(*dir);
      return *found ? openCopy(ctx, *found, watch, choose) : apperr::Status();
    }
    if (auto it = copies_.find(key); it != copies_.end()) {
      old = it->second;
      copies_.erase(it);
    }
    pending_[p->local] = p;
  }
  if (old) {
    stopWatch(old);
    RemoveEditDir(old->dir);
  }

  transfer::Request req;
  req.sessionId = sessionId;
  req.direction = transfer::kDownload;
  req.srcDir = fs::Dir(path);
  req.paths = {fs::Base(path)};
  req.dstDir = dir->Path();
  req.inPlace = true;
  auto batch = opt_.enqueue(req);
  if (!batch.ok()) {
    {
      base::MutexLock lk(mu_);
      if (auto it = pending_.find(p->local); it != pending_.end() && it->second == p)
        pending_.erase(it);
    }
    RemoveEditDir(*dir);
    return std::move(batch).error();
  }
  return {};
}

void EditManager::TransferState(const transfer::Item& item) {
  base::MutexLock lk(mu_);
  if (item.direction == transfer::kUpload) {
    // An upload of an edited copy: remember which version reached the server.
    for (auto& [key, copy] : copies_) {
      if (copy->local != item.src || key.first != item.sessionId) continue;
      base::MutexLock clk(copy->mu);
      if (item.state == transfer::kDone) {
        if (auto u = copy->uploads.find(item.batchId); u != copy->uploads.end()) {
          copy->uploaded = u->second;
          copy->uploads.erase(u);
        } else {
          copy->finishedEarly.insert(item.batchId);
        }
      } else if (item.state == transfer::kFailed) {
        go([this, key = key](const base::Context&) {
          report(key, "We couldn't upload your changes to " + shownName(key.second) +
                          ". Save it again to retry.");
        });
      }
    }
    return;
  }
  auto it = pending_.find(item.dst);
  if (it == pending_.end()) return;
  auto p = it->second;
  p->state = item.state;
  p->itemId = item.id;
  if (item.state == transfer::kDone) {
    pending_.erase(it);
    go([this, p](const base::Context&) { downloaded(p); });
  } else if (item.state == transfer::kSkipped || item.state == transfer::kCanceled) {
    pending_.erase(it);
    go([dir = p->dir](const base::Context&) { RemoveEditDir(dir); });
  }
  // Failed and paused keep the record: a retry or resume still opens the
  // file, and opening it again queues a new download.
}

void EditManager::TransferRemoved(const std::vector<std::string>& itemIds) {
  const std::set<std::string> ids(itemIds.begin(), itemIds.end());
  base::MutexLock lk(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (!it->second->itemId.empty() && ids.count(it->second->itemId)) {
      go([dir = it->second->dir](const base::Context&) { RemoveEditDir(dir); });
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void EditManager::downloaded(const std::shared_ptr<Pending>& p) {
  const auto st = p->dir.Intact() ? regularFile(p->local) : std::nullopt;
  if (!st || !makePrivate(p->local)) {
    RemoveEditDir(p->dir);
    report(p->key, "The local copy of " + shownName(p->key.second) +
                       " was moved or replaced, so it wasn't opened. Open it again from the server.");
    return;
  }
  auto copy = std::make_shared<Copy>(p->key, p->dir, p->local);
  {
    base::MutexLock clk(copy->mu);
    copy->uploaded = stampOf(*st);
  }
  std::shared_ptr<Copy> replaced, watched;
  {
    base::MutexLock lk(mu_);
    if (closed_) {
      lk.Unlock();
      RemoveEditDir(p->dir);
      return;
    }
    auto it = copies_.find(p->key);
    if (it != copies_.end()) {
      base::MutexLock clk(it->second->mu);
      if (it->second->watch) watched = it->second;
    }
    if (!watched) {
      if (it != copies_.end()) replaced = it->second;
      copies_[p->key] = copy;
    }
  }
  if (watched) {
    // The file is being edited from another copy: keep that one.
    RemoveEditDir(p->dir);
    copy = watched;
  }
  if (replaced) {
    stopWatch(replaced);
    RemoveEditDir(replaced->dir);
  }
  if (p->watch && !watched) startWatch(copy, stampOf(*st));
  // A question about the file (a program about to run) goes to the windows
  // of its session.
  auto opened = openCopy(tasks_.context().WithValue(session::kSessionKey, p->key.first), copy,
                         p->watch, p->choose);
  if (!opened.ok()) {
    if (!watched) stopWatch(copy);
    report(p->key, apperr::From(opened.error()).message());
  }
}

void EditManager::startWatch(const std::shared_ptr<Copy>& copy, EditStamp first) {
  auto w = std::make_shared<Watch>();
  {
    base::MutexLock lk(mu_);
    auto it = copies_.find(copy->key);
    if (closed_ || it == copies_.end() || it->second != copy) return;
    base::MutexLock clk(copy->mu);
    if (copy->watch) return;
    std::tie(w->ctx, w->stop) = base::WithCancel(tasks_.context());
    copy->watch = w;
  }
  if (!tasks_.Go([this, copy, first, w](const base::Context&) {
        watchLoop(w->ctx, copy, first);
        w->End();
      })) {
    w->End();
  }
}

void EditManager::stopWatch(const std::shared_ptr<Copy>& copy) {
  std::shared_ptr<Watch> w;
  {
    base::MutexLock clk(copy->mu);
    w = std::move(copy->watch);
    copy->watch.reset();
  }
  if (!w) return;
  w->stop();
  w->WaitEnded();
}

void EditManager::watchLoop(const base::Context& ctx, std::shared_ptr<Copy> copy,
                            EditStamp baseline) {
  // inotify on the folder (not the file) also sees an editor that saves by
  // writing a new file and renaming it over the old one. Its events only
  // say "something is still changing": a version is uploaded once a whole
  // interval has passed with neither an event nor a change of stamp, so a
  // file is never sent half-written.
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in >= 0)
    ::inotify_add_watch(in, copy->dir.Path().c_str(),
                        IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB |
                            IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                            IN_DONT_FOLLOW);
  // The version seen on the last tick, not yet uploaded (hasCandidate).
  EditStamp candidate;
  bool hasCandidate = false;
  const int tickMs = static_cast<int>(opt_.tick.count());
  while (!ctx.Done()) {
    bool activity = false;
    const auto until = base::Clock::now() + opt_.tick;
    for (auto now = base::Clock::now(); now < until && !ctx.Done(); now = base::Clock::now()) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
      if (in < 0) {
        ctx.WaitFor(until - now);
        break;
      }
      struct pollfd pfd{in, POLLIN, 0};
      if (::poll(&pfd, 1, std::min(left + 1, tickMs)) > 0) {
        char buf[4096];
        while (::read(in, buf, sizeof buf) > 0) activity = true;
      }
    }
    if (ctx.Done()) break;

    if (!copy->dir.Intact()) {
      report(copy->key, "The local copy of " + shownName(copy->key.second) +
                            " was moved or removed, so changes are no longer uploaded. Open it "
                            "again from the server to keep editing.");
      base::MutexLock lk(mu_);
      if (auto it = copies_.find(copy->key); it != copies_.end() && it->second == copy)
        copies_.erase(it);
      break;
    }
    const auto st = regularFile(copy->local);
    if (!st) continue;  // mid-replace: the new file shows on a later tick
    const EditStamp now = stampOf(*st);
    if (now == baseline) {
      hasCandidate = false;
    } else if (hasCandidate && candidate == now && !activity) {
      upload(copy, now);
      baseline = now;
      hasCandidate = false;
    } else {
      candidate = now;
      hasCandidate = true;
    }
  }
  if (in >= 0) ::close(in);
}

void EditManager::upload(const std::shared_ptr<Copy>& copy, const EditStamp& stamp) {
  const std::string& sessionId = copy->key.first;
  const std::string& path = copy->key.second;  // not a structured binding: clang cannot capture those
  auto fail = [&] {
    report(copy->key, "We couldn't upload your changes to " + shownName(path) + ". Save it again to retry.");
  };
  if (!opt_.transferFS(tasks_.context(), sessionId).ok()) return fail();
  transfer::Request req;
  req.sessionId = sessionId;
  req.direction = transfer::kUpload;
  req.srcDir = copy->dir.Path();
  req.paths = {fs::Base(copy->local)};
  req.dstDir = fs::Dir(path);
  req.inPlace = true;
  auto batch = opt_.enqueue(req);
  if (!batch.ok()) return fail();
  base::MutexLock clk(copy->mu);
  if (copy->finishedEarly.erase(*batch)) {
    copy->uploaded = stamp;
  } else {
    copy->uploads[*batch] = stamp;
  }
}

bool EditManager::unsaved(const std::shared_ptr<Copy>& copy) {
  const auto st = copy->dir.Intact() ? regularFile(copy->local) : std::nullopt;
  if (!st) return false;  // nothing left here to keep
  base::MutexLock clk(copy->mu);
  return stampOf(*st) != copy->uploaded;
}

void EditManager::closeCopies(const std::function<bool(const Key&)>& match, bool closeManager) {
  std::vector<std::shared_ptr<Copy>> copies;
  std::vector<std::shared_ptr<Pending>> pending;
  {
    base::MutexLock lk(mu_);
    if (closeManager) closed_ = true;
    for (auto it = copies_.begin(); it != copies_.end();) {
      if (!match(it->first)) {
        ++it;
        continue;
      }
      copies.push_back(it->second);
      it = copies_.erase(it);
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!match(it->second->key)) {
        ++it;
        continue;
      }
      pending.push_back(it->second);
      it = pending_.erase(it);
    }
  }
  for (auto& c : copies) {
    bool edited;
    {
      base::MutexLock clk(c->mu);
      edited = c->watch != nullptr;
    }
    stopWatch(c);
    if (edited && unsaved(c)) {
      // The user's work is worth more than a tidy temporary folder.
      report(c->key, "Your latest changes to " + shownName(c->key.second) +
                         " haven't reached the server. The local copy was kept at " + c->local +
                         ".");
      continue;
    }
    RemoveEditDir(c->dir);
  }
  for (auto& p : pending) RemoveEditDir(p->dir);
}

void EditManager::CloseSession(const std::string& sessionId) {
  closeCopies([&](const Key& k) { return k.first == sessionId; }, false);
}

void EditManager::CloseAll() {
  closeCopies([](const Key&) { return true; }, true);
  tasks_.Close();
}

std::string EditManager::CopyPath(const std::string& sessionId, const std::string& path) {
  base::MutexLock lk(mu_);
  auto it = copies_.find({sessionId, path});
  return it == copies_.end() ? std::string() : it->second->local;
}

}  // namespace openwith
