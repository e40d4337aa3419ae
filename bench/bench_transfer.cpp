// Copying one large file (1 GiB by default) over SFTP on a loopback sshd
// with the copy engine, download and upload, each as a ratio to OpenSSH's
// `sftp -b` doing `get` / `put` of the same file on the same server in the
// same run. sftp's time includes its connection, so a batch without the
// copy is timed too and taken off; ours is the copy alone on an open
// transfer channel (partial file, rename and modification time included).
// Also prints this process's resident memory sampled during our copies and
// its peak, which must not grow with the file (64 requests of 32 KiB in
// flight per file).
//
//   bench_transfer [MiB] [rounds]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fs/local.h"
#include "hostkey/verifier.h"
#include "sftp/channel.h"
#include "sftp/filesystem.h"
#include "support/sshd.h"
#include "transfer/copy.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The highest resident size seen while it runs, sampled every 10 ms.
class RssSampler {
 public:
  RssSampler() : t_([this] {
      while (!stop_) {
        double now = bench::StatusMiB("VmRSS");
        double seen = max_.load();
        if (now > seen) max_ = now;
        std::this_thread::sleep_for(10ms);
      }
    }) {}
  ~RssSampler() { Stop(); }
  double Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    return max_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> max_{0};
  std::thread t_;
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  const int64_t size = mib * 1024 * 1024;
  std::string dir = testsupport::MakeTempDir("sw-bench-xfer");
  testsupport::GenerateKey(dir + "/id");
  testsupport::Sshd sshd(dir);
  if (!sshd.Running()) {
    std::fprintf(stderr, "bench_transfer: sshd did not start\n");
    return 1;
  }
  std::string user = bench::PrepareServer(sshd, dir);
  // Both sides on this machine; the server's user must reach its folder.
  const std::string src = dir + "/source.bin", remote = dir + "/remote", local = dir + "/local";
  if (testsupport::Sh("mkdir -m 0777 " + remote + " " + local + " && head -c " + std::to_string(size) +
                      " /dev/zero | openssl enc -aes-128-ctr -nosalt -pass pass:bench -pbkdf2 2>/dev/null > " + src +
                      " && chmod 0644 " + src + " && cp " + src + " " + remote + "/file.bin && chmod 0666 " + remote +
                      "/file.bin") != 0) {
    std::fprintf(stderr, "bench_transfer: could not make the %lld MiB file\n", static_cast<long long>(mib));
    return 1;
  }
  const std::string want = testsupport::ShOut("sha256sum < " + src + " | cut -c1-64");

  hostkey::Verifier verifier({dir + "/known_hosts", {}});
  bench::Waiter events;
  session::ManagerOptions o;
  o.verifier = &verifier;
  o.events = &events;
  session::Manager manager(o);
  sftp::FileSystems channels(manager);
  auto s = manager.Connect(bench::KeyTarget(sshd.Port(), user, dir), std::make_shared<bench::NoQuestions>());
  if (!s.ok() || events.Wait((*s)->ID()) != session::State::Connected) {
    std::fprintf(stderr, "bench_transfer: connect failed\n");
    return 1;
  }
  auto ch = channels.For((*s)->ID(), sftp::kTransfer);
  if (!ch.ok()) {
    std::fprintf(stderr, "bench_transfer: no SFTP channel: %s\n", ch.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<fs::FS> remoteFS = *ch;
  std::shared_ptr<fs::FS> localFS = std::make_shared<fs::Local>();
  transfer::CopyEngine engine;

  auto copy = [&](const std::string& direction, const std::string& from, const std::string& to) -> double {
    transfer::Job job;
    job.itemId = job.batchId = "bench";
    job.sessionId = (*s)->ID();
    job.direction = direction;
    job.src = from;
    job.dst = to;
    job.srcFS = direction == transfer::kUpload ? localFS : remoteFS;
    job.dstFS = direction == transfer::kUpload ? remoteFS : localFS;
    job.dirs = std::make_shared<transfer::BatchDirs>();
    job.files = std::make_shared<transfer::ItemFiles>();
    job.bytes = std::make_shared<std::atomic<int64_t>>(0);
    job.setSize = [](int64_t) {};
    job.ask = [](const base::Context&, const transfer::Conflict&) -> apperr::Result<transfer::Decision> {
      return apperr::Error::New(apperr::kInternal, "the benchmark asks nothing");
    };
    job.rename = [](const std::string&) { return false; };
    job.cancelBatch = [] {};
    auto start = Clock::now();
    auto got = engine.Copy(base::Context(), job);
    double t = Seconds(start);
    if (!got.ok()) {
      std::fprintf(stderr, "bench_transfer: %s failed: %s\n", direction.c_str(), got.error().Text().c_str());
      std::exit(1);
    }
    return t;
  };
  std::string sftpCmd = bench::SftpBatchCommand(dir, sshd.Port(), user);
  auto theirs = [&](const std::string& command) {
    std::ofstream(dir + "/batch") << command << "\n";
    auto start = Clock::now();
    if (testsupport::Sh(sftpCmd) != 0) {
      std::fprintf(stderr, "bench_transfer: sftp failed: %s\n", command.c_str());
      std::exit(1);
    }
    return Seconds(start);
  };
  auto check = [&](const std::string& path, const char* what) {
    if (testsupport::ShOut("sha256sum < " + path + " | cut -c1-64") != want) {
      std::fprintf(stderr, "bench_transfer: %s: the copy differs from the source\n", what);
      std::exit(1);
    }
    testsupport::Sh("rm -f " + path);
  };

  std::vector<double> oursDown, oursUp, theirDown, theirUp, theirConnect;
  double rssBefore = bench::StatusMiB("VmRSS"), rssDuring = 0;
  for (int i = 0; i < rounds; ++i) {
    {
      RssSampler rss;
      oursDown.push_back(copy(transfer::kDownload, remote + "/file.bin", local + "/ours.bin"));
      oursUp.push_back(copy(transfer::kUpload, src, remote + "/ours.bin"));
      rssDuring = std::max(rssDuring, rss.Stop());
    }
    check(local + "/ours.bin", "our download");
    check(remote + "/ours.bin", "our upload");
    theirDown.push_back(theirs("get " + remote + "/file.bin " + local + "/theirs.bin"));
    check(local + "/theirs.bin", "sftp's get");
    theirUp.push_back(theirs("put " + src + " " + remote + "/theirs.bin"));
    check(remote + "/theirs.bin", "sftp's put");
    theirConnect.push_back(theirs("pwd"));
  }
  const double connect = bench::Median(theirConnect);
  auto report = [&](const char* what, const std::vector<double>& ours, const std::vector<double>& their) {
    double a = bench::Median(ours), b = bench::Median(their) - connect;
    std::printf("sftp %s %lld MiB: shellwick median %.2f s (%.0f MiB/s), OpenSSH sftp median %.2f s (%.0f MiB/s, "
                "%.2f s with its connection), speed ratio %.2f (%d rounds)\n",
                what, static_cast<long long>(mib), a, mib / a, b, mib / b, bench::Median(their), b / a, rounds);
  };
  report("download", oursDown, theirDown);
  report("upload", oursUp, theirUp);
  std::printf("memory: resident %.1f MiB before, at most %.1f MiB during our copies, peak %.1f MiB\n", rssBefore,
              rssDuring, bench::StatusMiB("VmHWM"));
  (*s)->Disconnect();
  testsupport::Sh("rm -rf " + dir);
  return 0;
}
