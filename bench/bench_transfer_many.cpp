// Many small files (10,000 of 4 KiB in one folder by default) downloaded
// and uploaded as one request through the transfer queue and the copy
// engine on a loopback sshd, each as a ratio to OpenSSH's `sftp -b` doing
// `get -r` / `put -r` of the same folder on the same server in the same
// run. sftp's time includes its connection, so a batch without the copy is
// timed too and taken off; ours runs from Enqueue (the folder's expansion
// included) until the last item is done, on an open transfer channel, with
// the queue's default of 4 items at a time per session.
//
//   bench_transfer_many [files] [KiB] [concurrency] [ours]
//
// "ours" leaves sftp out (for profiling our side alone).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "bench_support.h"
#include "fs/local.h"
#include "hostkey/verifier.h"
#include "sftp/channel.h"
#include "sftp/filesystem.h"
#include "support/sshd.h"
#include "transfer/copy.h"
#include "transfer/queue.h"

using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Counts items that reached an end state; never blocks the queue, and wakes
// the waiting thread only when its count is reached, so the benchmark's own
// thread hand-offs stay out of the figure.
class Ends : public transfer::Events {
 public:
  void TransferState(const std::vector<transfer::Item>& items) override {
    std::lock_guard lk(mu_);
    for (const auto& i : items) {
      if (i.state == transfer::kDone) done_.insert(i.id);
      if (i.state == transfer::kFailed || i.state == transfer::kCanceled || i.state == transfer::kSkipped) {
        if (failed_.insert(i.id).second && failed_.size() == 1)
          firstError_ = i.error ? i.error->Text() : i.state;
      }
    }
    if (done_.size() + failed_.size() >= want_) cv_.notify_all();
  }
  void TransferProgress(const std::vector<transfer::Progress>&) override {}
  void TransferRemoved(const std::vector<std::string>&) override {}
  // Waits until n more items than at the last call ended; false on a failure.
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    want_ = base_ + n;
    cv_.wait(lk, [&] { return done_.size() + failed_.size() >= want_; });
    base_ = done_.size() + failed_.size();
    return failed_.empty();
  }
  std::string FirstError() {
    std::lock_guard lk(mu_);
    return firstError_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> done_, failed_;
  std::size_t base_ = 0;
  std::size_t want_ = SIZE_MAX;
  std::string firstError_;
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int kib = argc > 2 ? std::atoi(argv[2]) : 4;
  const int concurrency = argc > 3 ? std::atoi(argv[3]) : 4;
  const bool oursOnly = argc > 4 && std::string(argv[4]) == "ours";
  std::string dir = testsupport::MakeTempDir("sw-bench-many");
  testsupport::GenerateKey(dir + "/id");
  testsupport::Sshd sshd(dir);
  if (!sshd.Running()) {
    std::fprintf(stderr, "bench_transfer_many: sshd did not start\n");
    return 1;
  }
  std::string user = bench::PrepareServer(sshd, dir);
  const std::string remote = dir + "/remote", local = dir + "/local";
  // The same random bytes under every name: the count matters here, not
  // the content.
  const std::string make =
      "import os, sys\n"
      "data = os.urandom(" + std::to_string(kib * 1024) + ")\n"
      "for folder in sys.argv[1:]:\n"
      "    os.makedirs(folder, 0o777)\n"
      "    os.chmod(folder, 0o777)\n"
      "    for i in range(1, " + std::to_string(files + 1) + "):\n"
      "        with open(os.path.join(folder, 'file-%06d' % i), 'wb') as f: f.write(data)\n";
  std::ofstream(dir + "/make.py") << make;
  if (testsupport::Sh("mkdir -m 0777 " + remote + " " + local + " && python3 " + dir + "/make.py " + remote +
                      "/many " + local + "/many && chmod -R a+rw " + remote + "/many") != 0) {
    std::fprintf(stderr, "bench_transfer_many: could not make the folders\n");
    return 1;
  }

  hostkey::Verifier verifier({dir + "/known_hosts", {}});
  bench::Waiter waiter;
  session::ManagerOptions o;
  o.verifier = &verifier;
  o.events = &waiter;
  session::Manager manager(o);
  sftp::FileSystems channels(manager);
  auto s = manager.Connect(bench::KeyTarget(sshd.Port(), user, dir), std::make_shared<bench::NoQuestions>());
  if (!s.ok() || waiter.Wait((*s)->ID()) != session::State::Connected) {
    std::fprintf(stderr, "bench_transfer_many: connect failed\n");
    return 1;
  }
  const std::string sessionId = (*s)->ID();
  auto ch = channels.For(sessionId, sftp::kTransfer);
  if (!ch.ok()) {
    std::fprintf(stderr, "bench_transfer_many: no SFTP channel: %s\n", ch.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<fs::FS> remoteFS = *ch;

  Ends ends;
  transfer::Options qo;
  qo.local = std::make_shared<fs::Local>();
  qo.remote = [&](const base::Context&, const std::string&) -> apperr::Result<std::shared_ptr<fs::FS>> {
    return remoteFS;
  };
  qo.events = &ends;
  qo.engine = std::make_shared<transfer::CopyEngine>();
  qo.concurrency = concurrency;
  transfer::Queue queue(qo);

  // Each run's wall time, and the machine's CPU time during it.
  struct Run {
    double seconds, cpu;
  };
  auto ours = [&](const std::string& direction, const std::string& from, const std::string& to) {
    auto start = Clock::now();
    double cpu = bench::MachineCpuSeconds();
    auto batch = queue.Enqueue(base::Context(), {sessionId, direction, from, {"many"}, to, false});
    if (!batch.ok() || !ends.WaitFor(static_cast<std::size_t>(files))) {
      std::fprintf(stderr, "bench_transfer_many: our %s failed: %s\n", direction.c_str(),
                   batch.ok() ? ends.FirstError().c_str() : batch.error().Text().c_str());
      std::exit(1);
    }
    return Run{Seconds(start), bench::MachineCpuSeconds() - cpu};
  };
  std::string sftpCmd = bench::SftpBatchCommand(dir, sshd.Port(), user);
  auto theirs = [&](const std::string& command) {
    std::ofstream(dir + "/batch") << command << "\n";
    auto start = Clock::now();
    double cpu = bench::MachineCpuSeconds();
    if (testsupport::Sh(sftpCmd) != 0) {
      std::fprintf(stderr, "bench_transfer_many: sftp failed: %s\n", command.c_str());
      std::exit(1);
    }
    return Run{Seconds(start), bench::MachineCpuSeconds() - cpu};
  };
  auto count = [&](const std::string& folder) {
    return testsupport::ShOut("ls " + folder + " | wc -l") == std::to_string(files);
  };

  Run oursDown = ours(transfer::kDownload, remote, local + "/ours");
  Run oursUp = ours(transfer::kUpload, local, remote + "/ours");
  if (!count(local + "/ours/many") || !count(remote + "/ours/many")) {
    std::fprintf(stderr, "bench_transfer_many: our copies are incomplete\n");
    return 1;
  }
  if (oursOnly) {
    std::printf("download %d files of %d KiB: %.2f s (CPU %.2f s); upload %.2f s (CPU %.2f s) (%d at a time)\n", files,
                kib, oursDown.seconds, oursDown.cpu, oursUp.seconds, oursUp.cpu, concurrency);
    queue.Close();
    (*s)->Disconnect();
    testsupport::Sh("rm -rf " + dir);
    return 0;
  }
  Run theirDown = theirs("get -r " + remote + "/many " + local + "/theirs");
  Run theirUp = theirs("put -r " + local + "/many " + remote + "/theirs");
  Run connect = theirs("pwd");
  if (!count(local + "/theirs") || !count(remote + "/theirs")) {
    std::fprintf(stderr, "bench_transfer_many: sftp's copies are incomplete\n");
    return 1;
  }
  auto report = [&](const char* what, Run a, Run b) {
    b.seconds -= connect.seconds;
    b.cpu -= connect.cpu;
    std::printf("sftp %s %d files of %d KiB: shellwick %.2f s (%d at a time), OpenSSH sftp -r %.2f s (%.2f s with "
                "its connection), speed ratio %.2f; machine CPU shellwick %.2f s, sftp %.2f s\n",
                what, files, kib, a.seconds, concurrency, b.seconds, b.seconds + connect.seconds, b.seconds / a.seconds,
                a.cpu, b.cpu);
  };
  report("download", oursDown, theirDown);
  report("upload", oursUp, theirUp);
  queue.Close();
  (*s)->Disconnect();
  testsupport::Sh("rm -rf " + dir);
  return 0;
}
