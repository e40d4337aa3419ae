// Remote edit against a real sshd: the file is downloaded through the
// transfer queue over the session's transfer SFTP channel, and each save of
// the local copy goes back through the queue and the copy engine. The
// server runs as this user on loopback, so its files are read directly.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iterator>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "openwith/remote_edit.h"
#include "fs/local.h"
#include "fs/path.h"
#include "hostkey/verifier.h"
#include "session/session.h"
#include "sftp/channel.h"
#include "sftp/filesystem.h"
#include "support/sshd.h"
#include "transfer/copy.h"
#include "transfer/queue.h"

namespace openwith {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// A file that cannot be opened reads as empty text, so a poll that meets a missing file just sees
// a mismatch and tries again.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Truncates and rewrites the file in place, so an existing file keeps its inode. The temporary
// stream closes at the end of the statement, so the text is written out before the caller goes on.
void writeFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
// Polls every 10 ms, with one last check after the limit in case the condition came true during
// the final sleep. cond may run many times, so it must only observe.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms))
    if (cond()) return true;
  return cond();
}

// Every prompt cancels, so sign-in has to succeed with the key file alone. An unknown host key is
// accepted for this connection, a changed one is refused.
struct TrustingCreds : session::Credentials {
  apperr::Result<std::string> Username(const base::Context&, const session::Target&) override {
    return apperr::Error::Canceled();
  }
  apperr::Result<session::PasswordAnswer> Password(const base::Context&, const session::Target&) override {
    return apperr::Error::Canceled();
  }
  apperr::Result<std::string> Passphrase(const base::Context&, const std::string&) override {
    return apperr::Error::Canceled();
  }
  apperr::Result<std::vector<std::string>> KeyboardInteractive(
      const base::Context&, const session::Target&, const std::string&, const std::string&,
      const std::vector<std::string>&, const std::vector<bool>&) override {
    return apperr::Error::Canceled();
  }
  apperr::Result<session::HostKeyDecision> UnknownHostKey(const base::Context&, const session::Target&,
                                                          const hostkey::Result&) override {
    return session::HostKeyDecision::Once;
  }
  apperr::Result<session::HostKeyDecision> ChangedHostKey(const base::Context&, const session::Target&,
                                                          const hostkey::Result&) override {
    return apperr::Error::Canceled();
  }
};

struct SessionWatch : session::Events {
  void SessionLog(const std::string&, const session::LogEntry&) override {}
  void SessionState(const session::Info& info) override {
    std::lock_guard lk(mu);
    state = info.state;
    cv.notify_all();
  }
  bool WaitConnected() {
    std::unique_lock lk(mu);
    // The predicate is checked before sleeping, so a Connected that was reported earlier is not
    // missed. Any other state, a failure included, keeps waiting until the 30 seconds are over.
    return cv.wait_for(lk, 30s, [&] { return state == session::State::Connected; });
  }
  std::mutex mu;
  std::condition_variable cv;
  session::State state = session::State::Connecting;
};

// Hands the queue's reports to the manager, as the application object does,
// and keeps the last state of every item.
struct QueueReports : transfer::Events {
  void TransferState(const std::vector<transfer::Item>& items) override {
    for (const auto& item : items) {
      // The manager is told before the state is recorded and without holding mu, so a test that
      // sees a state here knows the manager has already had it.
      if (mgr) mgr->TransferState(item);
      std::lock_guard lk(mu);
      last[item.id] = item;
    }
  }
  void TransferProgress(const std::vector<transfer::Progress>&) override {}
  void TransferRemoved(const std::vector<std::string>& ids) override {
    if (mgr) mgr->TransferRemoved(ids);
  }
  // Returns copies ordered by item id, not by time. Each item counts once, under its latest state,
  // and stays listed after the queue has removed it.
  std::vector<transfer::Item> Uploads(const std::string& state) {
    std::lock_guard lk(mu);
    std::vector<transfer::Item> out;
    for (const auto& [id, item] : last)
      if (item.direction == transfer::kUpload && item.state == state) out.push_back(item);
    return out;
  }
  // Null until SetUp has made the manager, because the queue needs this object first.
  EditManager* mgr = nullptr;
  std::mutex mu;
  std::map<std::string, transfer::Item> last;
};

class RemoteEditOverSSH : public ::testing::Test {
 protected:
  // Builds from the bottom up, since each layer holds a pointer or reference to the one before:
  // server, sessions, file systems, queue, manager. A failed ASSERT leaves the later pointers
  // null.
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("sw-remoteedit-ssh");
    ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/id_user"));
    sshd_ = std::make_unique<testsupport::Sshd>(dir_);
    ASSERT_TRUE(sshd_->Running()) << sshd_->Log();
    sshd_->Authorize(testsupport::ReadFile(dir_ + "/id_user.pub"));
    verifier_ = std::make_unique<hostkey::Verifier>(hostkey::Verifier::Options{dir_ + "/known_hosts", {}});
    session::ManagerOptions so;
    so.verifier = verifier_.get();
    so.events = &sessionEvents_;
    sessions_ = std::make_unique<session::Manager>(so);
    fileSystems_ = std::make_unique<sftp::FileSystems>(*sessions_);
    session::Target t;
    t.host = "127.0.0.1";
    t.port = sshd_->Port();
    t.user = testsupport::ShOut("id -un");
    t.methods = {"publickey"};
    t.identityFiles = {dir_ + "/id_user"};
    t.connectTimeout = 10s;
    auto s = sessions_->Connect(t, std::make_shared<TrustingCreds>());
    ASSERT_TRUE(s.ok());
    session_ = (*s)->ID();
    ASSERT_TRUE(sessionEvents_.WaitConnected());

    // Shared by the queue and the manager, so both reach the server through the session's transfer
    // channel.
    auto xfer = [this](const base::Context&, const std::string& id) -> apperr::Result<std::shared_ptr<fs::FS>> {
      auto f = fileSystems_->For(id, sftp::kTransfer);
      if (!f.ok()) return std::move(f).error();
      return std::shared_ptr<fs::FS>(std::move(*f));
    };
    transfer::Options qo;
    qo.local = std::make_shared<fs::Local>();
    qo.remote = xfer;
    qo.events = &reports_;
    qo.engine = std::make_shared<transfer::CopyEngine>();
    queue_ = std::make_unique<transfer::Queue>(qo);

    stdfs::create_directories(dir_ + "/srv");
    stdfs::create_directories(dir_ + "/tmp");
    // The space, colon, quotes and non-ASCII letter make every test also check that such a name
    // survives the trip to the local copy and back.
    remote_ = dir_ + "/srv/notes: ü \"x\".txt";
    writeFile(remote_, "first version\n");
    // Set explicitly because the mode of a new file depends on the umask: with 022 it would be
    // 0644, and 0640 tells a kept mode from a default one.
    chmod(remote_.c_str(), 0640);

    EditManager::Options eo;
    eo.transferFS = xfer;
    eo.enqueue = [this](const transfer::Request& r) { return queue_->Enqueue(base::Context(), r); };
    // Starts no application. It records the path, and the tests then play the editor by writing to
    // that file. The lock is needed because the manager opens copies from its own tasks.
    eo.open = [this](const base::Context&, const std::string& path, bool, bool) {
      std::lock_guard lk(mu_);
      opened_.push_back(path);
      return apperr::Status();
    };
    eo.emit = [this](const FileEdited& e) {
      std::lock_guard lk(mu_);
      problems_.push_back(e.error);
    };
    eo.tempRoot = dir_ + "/tmp";
    edits_ = std::make_unique<EditManager>(eo);
    reports_.mgr = edits_.get();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, hence the null checks. Users go before what they
    // use, and mgr is cleared before the manager is destroyed so that it never dangles.
    if (edits_) edits_->CloseAll();
    if (queue_) queue_->Close();
    reports_.mgr = nullptr;
    edits_.reset();
    queue_.reset();
    fileSystems_.reset();
    if (sessions_) sessions_->Close();
    sshd_.reset();
    testsupport::Sh("rm -rf '" + dir_ + "'");
  }

  // Gives the latest opened path, or an empty text after 10 seconds. ASSERT macros cannot be used
  // in a function that returns a value, so callers check for the empty text.
  std::string copyOpened() {
    if (!eventually([&] {
          std::lock_guard lk(mu_);
          return !opened_.empty();
        }))
      return "";
    std::lock_guard lk(mu_);
    return opened_.back();
  }
  std::vector<std::string> problems() {
    std::lock_guard lk(mu_);
    return problems_;
  }

  std::string dir_, session_, remote_;
  std::unique_ptr<testsupport::Sshd> sshd_;
  std::unique_ptr<hostkey::Verifier> verifier_;
  SessionWatch sessionEvents_;
  std::unique_ptr<session::Manager> sessions_;
  std::unique_ptr<sftp::FileSystems> fileSystems_;
  QueueReports reports_;
  std::unique_ptr<transfer::Queue> queue_;
  std::unique_ptr<EditManager> edits_;
  std::mutex mu_;
  std::vector<std::string> opened_, problems_;
};

TEST_F(RemoteEditOverSSH, SavesReachTheServerReplacingTheFileWithItsBitsKept) {
  ASSERT_TRUE(edits_->Edit(base::Context(), session_, remote_).ok());
  const std::string copy = copyOpened();
  ASSERT_FALSE(copy.empty()) << "the download never opened";
  EXPECT_EQ(slurp(copy), "first version\n");
  struct stat st {};
  ASSERT_EQ(stat(remote_.c_str(), &st), 0);
  // A rename puts another inode at this path, while writing in place would keep this one.
  const ino_t firstInode = st.st_ino;

  // One save: on the server within a second, by a new file renamed over
  // the old one, with the old file's 0640.
  auto saved = std::chrono::steady_clock::now();
  writeFile(copy, "second version\n");
  ASSERT_TRUE(eventually([&] { return slurp(remote_) == "second version\n"; })) << slurp(remote_);
  // With the default tick of 150 ms, noticing the save and seeing it unchanged for one interval
  // can take about 300 ms, which leaves the rest of the second for the upload.
  EXPECT_LT(std::chrono::steady_clock::now() - saved, 1s);
  ASSERT_EQ(stat(remote_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(st.st_ino, firstInode);  // replaced, not written in place
  // The new content can be visible on the server before the queue reports the item done, so the
  // record is awaited before its first element is read.
  ASSERT_TRUE(eventually([&] { return reports_.Uploads(transfer::kDone).size() == 1; }));
  EXPECT_EQ(reports_.Uploads(transfer::kDone)[0].wrote, "replaced");

  // Two quick saves: the server ends with the second.
  writeFile(copy, "third, first save\n");
  // The saves may go up as one upload or two, so only the final content is checked. Their sizes,
  // 18 and 27 bytes, tell the versions apart even if both get the same modification time.
  writeFile(copy, "third, second save, longer\n");
  ASSERT_TRUE(eventually([&] { return slurp(remote_) == "third, second save, longer\n"; }));

  // An editor that writes a new file and renames it over the copy.
  const std::string swap = fs::Join({fs::Dir(copy), ".swap"});
  writeFile(swap, "fourth, replaced locally\n");
  // The swap file lies in the copy's own folder, so the rename stays within one file system and
  // replaces the copy in a single step, giving it a new inode.
  ASSERT_EQ(rename(swap.c_str(), copy.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return slurp(remote_) == "fourth, replaced locally\n"; }));
  EXPECT_TRUE(problems().empty());

  // No temporary file is left beside the original.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_ + "/srv"), stdfs::directory_iterator{}), 1);
}

TEST_F(RemoteEditOverSSH, AnUploadCutOffLeavesTheServerFileWhole) {
  ASSERT_TRUE(edits_->Edit(base::Context(), session_, remote_).ok());
  const std::string copy = copyOpened();
  ASSERT_FALSE(copy.empty());

  // A large save, and the connection's server process killed while it goes up.
  writeFile(copy, std::string(128 << 20, 'x'));
  // The kill has to land in the middle of the transfer: 128 << 20 is 134,217,728 bytes, meant to
  // keep the upload running well past the 10 ms between polls.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(reports_.mu);
    for (const auto& [id, item] : reports_.last)
      if (item.direction == transfer::kUpload && item.state == transfer::kRunning) return true;
    return false;
  }));
  // SIGKILL cannot be caught, so the server side gets no chance to finish or tidy up.
  for (pid_t pid : sshd_->ConnectionPids()) kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !reports_.Uploads(transfer::kFailed).empty(); }));
  // The upload goes to a separate file that is renamed only at the end, so a broken one leaves the
  // original's content and mode untouched.
  EXPECT_EQ(slurp(remote_), "first version\n");
  struct stat st {};
  ASSERT_EQ(stat(remote_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The edit was not lost: closing the session keeps the copy and says where.
  edits_->CloseSession(session_);
  EXPECT_EQ(slurp(copy).size(), std::size_t(128) << 20);
  bool told = false;
  // Read without polling, so the message has to be emitted before CloseSession returns.
  for (const auto& p : problems()) told = told || p.find("was kept at " + copy) != std::string::npos;
  EXPECT_TRUE(told);
}

}  // namespace
}  // namespace openwith
