// The remote-edit manager on real folders: the "server" is a folder of this
// computer, and a queue in miniature copies each request at once and
// reports its states as the transfer queue does.
#include "openwith/remote_edit.h"
#include "app/remote_edit_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fs/local.h"
#include "fs/path.h"

namespace app {
namespace {

using namespace openwith;

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Polls cond for up to limit.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 3000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms))
    if (cond()) return true;
  return cond();
}

// Runs every request at once on the caller's thread, between two folders of
// this computer, and reports "running" then the outcome as the queue would.
class MiniQueue {
 public:
  // What the next downloads end as ("done" when the list is empty).
  std::vector<std::string> downloadOutcomes;
  // Uploads stay queued (an unreachable server) while set.
  bool holdUploads = false;

  void Attach(EditManager* m) { mgr_ = m; }

  apperr::Result<std::string> Enqueue(const transfer::Request& r) {
    transfer::Item item;
    {
      std::lock_guard lk(mu_);
      item.id = "item" + std::to_string(++next_);
      item.batchId = "batch" + std::to_string(next_);
      requests_.push_back(r);
    }
    item.sessionId = r.sessionId;
    item.direction = r.direction;
    item.name = r.paths.at(0);
    item.src = fs::Join({r.srcDir, item.name});
    item.dst = fs::Join({r.dstDir, item.name});
    item.srcDir = r.srcDir;
    item.dstDir = r.dstDir;
    item.state = transfer::kQueued;
    mgr_->TransferState(item);
    if (r.direction == transfer::kUpload && holdUploads) return item.batchId;
    item.state = transfer::kRunning;
    mgr_->TransferState(item);
    std::string outcome = transfer::kDone;
    if (r.direction == transfer::kDownload) {
      std::lock_guard lk(mu_);
      if (!downloadOutcomes.empty()) {
        outcome = downloadOutcomes.front();
        downloadOutcomes.erase(downloadOutcomes.begin());
      }
    }
    if (outcome == transfer::kDone) {
      if (r.direction == transfer::kDownload) {
        stdfs::copy_file(item.src, item.dst, stdfs::copy_options::overwrite_existing);
        // The server's mode comes along, as an engine that copies bits would.
        chmod(item.dst.c_str(), modeOf(item.src) & 07777);
      } else {
        std::error_code ec;
        stdfs::copy_file(item.src, item.dst, stdfs::copy_options::overwrite_existing, ec);
        if (ec) outcome = transfer::kFailed;
      }
    }
    item.state = outcome;
    mgr_->TransferState(item);
    lastItemId_ = item.id;
    return item.batchId;
  }

  int Count(const std::string& direction) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& r : requests_) n += r.direction == direction;
    return n;
  }
  transfer::Request Last() {
    std::lock_guard lk(mu_);
    return requests_.back();
  }
  std::string lastItemId_;

 private:
  EditManager* mgr_ = nullptr;
  std::mutex mu_;
  int next_ = 0;
  std::vector<transfer::Request> requests_;
};

class RemoteEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sw-remoteedit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    server_ = root_ + "/server";
    temp_ = root_ + "/tmp";
    stdfs::create_directories(server_);
    stdfs::create_directories(temp_);
    remote_ = server_ + "/conf.txt";
    writeFile(remote_, "v1");
    chmod(remote_.c_str(), 0755);  // the copy must not keep this execute bit

    EditManager::Options o;
    o.transferFS = [this](const base::Context&, const std::string& session)
        -> apperr::Result<std::shared_ptr<fs::FS>> {
      if (session != "s1")
        return apperr::Error::New(apperr::kNotFound, "That connection no longer exists.");
      return std::shared_ptr<fs::FS>(std::make_shared<fs::Local>());
    };
    o.enqueue = [this](const transfer::Request& r) { return queue_.Enqueue(r); };
    o.open = [this](const base::Context&, const std::string& path, bool edit, bool choose) {
      std::lock_guard lk(mu_);
      opened_.push_back(path + (edit ? " edit" : " open") + (choose ? " choose" : ""));
      return apperr::Status();
    };
    o.emit = [this](const FileEdited& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    };
    o.tempRoot = temp_;
    mgr_ = std::make_unique<EditManager>(o);
    queue_.Attach(mgr_.get());
  }
  void TearDown() override {
    mgr_.reset();
    stdfs::remove_all(root_);
  }

  std::vector<std::string> opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  std::vector<FileEdited> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // The local copy once it has been opened.
  std::string editAndWait() {
    const auto before = opened().size();
    EXPECT_TRUE(mgr_->Edit({}, "s1", remote_).ok());
    EXPECT_TRUE(eventually([&] { return opened().size() > before; }));
    return mgr_->CopyPath("s1", remote_);
  }
  std::vector<std::string> editFolders() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(temp_)) out.push_back(e.path().string());
    return out;
  }

  std::string root_, server_, temp_, remote_;
  MiniQueue queue_;
  std::unique_ptr<EditManager> mgr_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<FileEdited> events_;
};

// Whatever the server's bits, a local copy is never executable: opening it
// must not make a program of it, least of all for file types that run code
// when opened.
TEST_F(RemoteEditTest, CopiesAreNeverExecutable) {
  for (const std::string name : {"install.sh", "app.desktop", "x.AppImage", "notes.txt"}) {
    for (bool edit : {false, true}) {
      SCOPED_TRACE(name + (edit ? " edit" : " open"));
      const std::string remote = server_ + "/" + name;
      writeFile(remote, "#!/bin/sh\necho hi\n");
      ASSERT_EQ(chmod(remote.c_str(), 0755), 0);
      const auto before = opened().size();
      ASSERT_TRUE((edit ? mgr_->Edit({}, "s1", remote) : mgr_->Open({}, "s1", remote)).ok());
      ASSERT_TRUE(eventually([&] { return opened().size() > before; }));
      const std::string shown = opened().back();
      const std::string copy = shown.substr(0, shown.rfind(edit ? " edit" : " open"));
      EXPECT_EQ(fs::Base(copy), name);
      EXPECT_EQ(modeOf(copy) & 0777, 0600u);
    }
  }
}

TEST_F(RemoteEditTest, EditDownloadsIntoAPrivateFolderAndUploadsEachSave) {
  const std::string copy = editAndWait();
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(opened(), std::vector<std::string>{copy + " edit"});
  const std::string folder = fs::Dir(copy);
  EXPECT_EQ(fs::Dir(folder), temp_);
  EXPECT_EQ(fs::Base(folder).rfind("shellwick-edit-", 0), 0u);
  EXPECT_EQ(modeOf(folder) & 0777, 0700u);
  EXPECT_EQ(modeOf(copy) & 0777, 0600u);  // no execute bit from the server
  const auto down = queue_.Last();
  EXPECT_TRUE(down.inPlace);
  EXPECT_EQ(down.srcDir, server_);
  EXPECT_EQ(down.paths, std::vector<std::string>{"conf.txt"});

  // Nothing changed: nothing goes up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(queue_.Count(transfer::kUpload), 0);

  // A save reaches the server within a second.
  const auto saved = std::chrono::steady_clock::now();
  writeFile(copy, "v2 saved");
  ASSERT_TRUE(eventually([&] { return slurp(remote_) == "v2 saved"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - saved, 1s);
  const auto up = queue_.Last();
  EXPECT_EQ(up.direction, transfer::kUpload);
  EXPECT_TRUE(up.inPlace);
  EXPECT_EQ(up.srcDir, folder);
  EXPECT_EQ(up.dstDir, server_);

  // Two saves straight after each other: one upload, of the last version.
  const int before = queue_.Count(transfer::kUpload);
  writeFile(copy, "v3 first");
  writeFile(copy, "v3 second, longer");
  ASSERT_TRUE(eventually([&] { return slurp(remote_) == "v3 second, longer"; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(queue_.Count(transfer::kUpload), before + 1);

  // An editor that saves by writing a new file and renaming it over.
  writeFile(folder + "/.conf.txt.swp", "v4 replaced");
  ASSERT_EQ(rename((folder + "/.conf.txt.swp").c_str(), copy.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return slurp(remote_) == "v4 replaced"; }));
  EXPECT_TRUE(events().empty());
}

TEST_F(RemoteEditTest, EditingAgainReopensTheWatchedCopy) {
  const std::string copy = editAndWait();
  ASSERT_TRUE(mgr_->EditWith({}, "s1", remote_).ok());
  ASSERT_TRUE(mgr_->Open({}, "s1", remote_).ok());
  EXPECT_EQ(opened(), (std::vector<std::string>{copy + " edit", copy + " edit choose", copy + " open"}));
  EXPECT_EQ(queue_.Count(transfer::kDownload), 1);

  // A plain open is replaced by the next download; its folder goes.
  const std::string other = server_ + "/readme.md";
  writeFile(other, "r");
  ASSERT_TRUE(mgr_->Open({}, "s1", other).ok());
  ASSERT_TRUE(eventually([&] { return opened().size() == 4; }));
  const std::string first = mgr_->CopyPath("s1", other);
  ASSERT_TRUE(mgr_->Open({}, "s1", other).ok());
  ASSERT_TRUE(eventually([&] { return opened().size() == 5; }));
  EXPECT_NE(mgr_->CopyPath("s1", other), first);
  EXPECT_TRUE(eventually([&] { return !stdfs::exists(fs::Dir(first)); }));
}

TEST_F(RemoteEditTest, AStalledOrRemovedDownloadIsQueuedAgain) {
  queue_.downloadOutcomes = {transfer::kFailed, transfer::kPaused};
  ASSERT_TRUE(mgr_->Edit({}, "s1", remote_).ok());
  ASSERT_TRUE(mgr_->Edit({}, "s1", remote_).ok());  // after "failed"
  ASSERT_TRUE(mgr_->Edit({}, "s1", remote_).ok());  // after "paused"
  EXPECT_EQ(queue_.Count(transfer::kDownload), 3);
  ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
  // The stalled downloads' folders went; only the opened copy's is left.
  EXPECT_TRUE(eventually([&] { return editFolders().size() == 1; }));

  // Removing a failed item drops its record and its folder; the next open
  // downloads again.
  const std::string other = server_ + "/b.txt";
  writeFile(other, "b");
  queue_.downloadOutcomes = {transfer::kFailed};
  ASSERT_TRUE(mgr_->Open({}, "s1", other).ok());
  ASSERT_EQ(editFolders().size(), 2u);
  mgr_->TransferRemoved({queue_.lastItemId_});
  EXPECT_TRUE(eventually([&] { return editFolders().size() == 1; }));
  ASSERT_TRUE(mgr_->Open({}, "s1", other).ok());
  EXPECT_TRUE(eventually([&] { return opened().size() == 2; }));

  // A session that cannot give a file system fails the call; nothing stays.
  EXPECT_EQ(mgr_->Edit({}, "gone", remote_).error().code(), apperr::kNotFound);
  EXPECT_EQ(editFolders().size(), 2u);
}

TEST_F(RemoteEditTest, ClosingKeepsEveryEditThatHasNotReachedTheServer) {
  const std::string copy = editAndWait();
  const std::string other = server_ + "/plain.txt";
  writeFile(other, "p");
  ASSERT_TRUE(mgr_->Open({}, "s1", other).ok());
  ASSERT_TRUE(eventually([&] { return opened().size() == 2; }));
  const std::string plainCopy = mgr_->CopyPath("s1", other);

  queue_.holdUploads = true;  // the upload stays queued
  writeFile(copy, "unsent work");
  ASSERT_TRUE(eventually([&] { return queue_.Count(transfer::kUpload) == 1; }));
  mgr_->CloseSession("s1");
  EXPECT_EQ(slurp(copy), "unsent work");
  EXPECT_FALSE(stdfs::exists(fs::Dir(plainCopy)));  // nothing to keep there
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].sessionId, "s1");
  EXPECT_EQ(ev[0].path, remote_);
  EXPECT_EQ(ev[0].name, "conf.txt");
  EXPECT_EQ(ev[0].error, "Your latest changes to “conf.txt” haven't reached the server. The local "
                         "copy was kept at " + copy + ".");
  EXPECT_EQ(mgr_->CopyPath("s1", remote_), "");

  // An edit whose last save did arrive is cleaned up at exit.
  queue_.holdUploads = false;
  const std::string again = editAndWait();
  writeFile(again, "sent");
  ASSERT_TRUE(eventually([&] { return slurp(remote_) == "sent"; }));
  mgr_->CloseAll();
  EXPECT_FALSE(stdfs::exists(fs::Dir(again)));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(mgr_->Edit({}, "s1", remote_).error().code(), apperr::kSessionClosed);
}

TEST_F(RemoteEditTest, AFolderSwappedForALinkStopsTheWatcherAndIsLeftAlone) {
  const std::string copy = editAndWait();
  const std::string folder = fs::Dir(copy);
  const std::string decoy = root_ + "/decoy";
  stdfs::create_directories(decoy);
  writeFile(decoy + "/conf.txt", "not yours");
  stdfs::rename(folder, root_ + "/moved");
  stdfs::create_directory_symlink(decoy, folder);

  ASSERT_TRUE(eventually([&] { return !events().empty(); }));
  EXPECT_EQ(events()[0].error,
            "The local copy of “conf.txt” was moved or removed, so changes are no longer uploaded. "
            "Open it again from the server to keep editing.");
  writeFile(decoy + "/conf.txt", "still not yours");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(queue_.Count(transfer::kUpload), 0);
  EXPECT_EQ(slurp(remote_), "v1");
  mgr_->CloseAll();
  EXPECT_EQ(slurp(decoy + "/conf.txt"), "still not yours");  // nothing deleted through the link
}

TEST_F(RemoteEditTest, ADownloadReplacedBeforeItOpensIsNotOpened) {
  // The finished download's file is swapped for a link before it is
  // looked at: it is not opened, and the user hears why.
  ASSERT_TRUE(mgr_->Open({}, "s1", remote_).ok());
  ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
  const std::string copy = mgr_->CopyPath("s1", remote_);
  EXPECT_EQ(modeOf(copy) & 0777, 0600u);

  queue_.downloadOutcomes = {"swap"};  // ends "swap": neither done nor failed
  const std::string name = "evil\u202Etxt.sh";
  const std::string other = server_ + "/" + name;
  writeFile(other, "x");
  ASSERT_TRUE(mgr_->Open({}, "s1", other).ok());
  // Replace the download by a link, then report it done.
  const auto req = queue_.Last();
  const std::string local = fs::Join({req.dstDir, name});
  stdfs::create_symlink("/etc/hostname", local);
  transfer::Item item;
  item.id = "x";
  item.direction = transfer::kDownload;
  item.sessionId = "s1";
  item.dst = local;
  item.state = transfer::kDone;
  mgr_->TransferState(item);
  ASSERT_TRUE(eventually([&] { return !events().empty(); }));
  EXPECT_EQ(events()[0].error, "The local copy of “evil[U+202E]txt.sh” was moved or replaced, so it "
                               "wasn't opened. Open it again from the server.");
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_TRUE(eventually([&] { return !stdfs::exists(req.dstDir); }));
}

// The bound calls send a local pane's file to its app and a remote one to
// the manager (a download), and refuse what makes no sense.
TEST_F(RemoteEditTest, TheServiceRoutesByPane) {
  struct Launches : Launcher {
    apperr::Status OpenDefault(const std::string& p) override { return log("default " + p); }
    apperr::Status EditDefault(const std::string& p) override { return log("editor " + p); }
    apperr::Status Launch(const std::string& a, const std::string& p) override { return log(a + " " + p); }
    apperr::Status log(std::string line) {
      calls.push_back(std::move(line));
      return {};
    }
    std::vector<std::string> calls;
  } launcher;
  OpenWithStore openWith(root_ + "/open-with.json"), editWith(root_ + "/edit-with.json");
  LocalOpener opener(launcher, openWith, editWith, nullptr, nullptr);
  RemoteEditService svc(opener, *mgr_);

  ASSERT_TRUE(svc.Open({}, {"local", ""}, "/home/u/a.pdf").ok());
  EXPECT_EQ(launcher.calls, std::vector<std::string>{"default /home/u/a.pdf"});
  for (bool choose : {false, true}) {
    auto st = choose ? svc.EditWith({}, {"local", ""}, "/home/u/a.txt") : svc.Edit({}, {"local", ""}, "/home/u/a.txt");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), apperr::kInvalidArgument);
    EXPECT_EQ(st.error().message(), "This file is on your computer. Use Open to edit it with a local app.");
  }
  EXPECT_EQ(svc.Open({}, {"cloud", ""}, "/x").error().message(),
            "We couldn't find that file pane. Reopen the Files view.");

  ASSERT_TRUE(svc.EditWith({}, {"remote", "s1"}, remote_).ok());
  ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened()[0], mgr_->CopyPath("s1", remote_) + " edit choose");
  EXPECT_EQ(queue_.Count(transfer::kDownload), 1);

  // A remote name that is no single path element never becomes a local path.
  for (const std::string& bad : std::vector<std::string>{server_ + "/..", "relative/file", "/"}) {
    auto st = svc.Open({}, {"remote", "s1"}, bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().code(), apperr::kInvalidArgument) << bad;
  }
  EXPECT_EQ(queue_.Count(transfer::kDownload), 1);
}

}  // namespace
}  // namespace app
