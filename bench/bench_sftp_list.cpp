// Listing a remote folder of 100,000 entries over SFTP on a loopback sshd,
// as a ratio to OpenSSH's `sftp -b` running `ls -l` on it in the same run.
// sftp's time includes its connection, so a batch without the listing is
// timed too and taken off; ours is the listing alone on an open channel,
// as the remote file system reads it for a pane (entries with mode words and
// owner names, links not yet resolved).
// Also prints this process's resident memory while it holds the listing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.h"
#include "hostkey/verifier.h"
#include "session/session.h"
#include "sftp/channel.h"
#include "sftp/filesystem.h"
#include "support/sshd.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double Millis(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

// Waits for states and keeps the session's log for a failure report.
class Events : public bench::Waiter {
 public:
  void SessionLog(const std::string&, const session::LogEntry& e) override {
    std::lock_guard lk(logMu_);
    log_ += e.message + "\n";
  }
  std::string Log() {
    std::lock_guard lk(logMu_);
    return log_;
  }

 private:
  std::mutex logMu_;
  std::string log_;
};

}  // namespace

int main(int argc, char** argv) {
  int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string dir = testsupport::MakeTempDir("sw-bench-sftp");
  testsupport::GenerateKey(dir + "/id");
  testsupport::Sshd sshd(dir);
  if (!sshd.Running()) {
    std::fprintf(stderr, "bench_sftp_list: sshd did not start\n");
    return 1;
  }
  std::string user = bench::PrepareServer(sshd, dir);
  std::string folder = dir + "/many";
  if (testsupport::Sh("mkdir -m 0755 " + folder + " && cd " + folder + " && seq -f 'file-%06g.txt' 1 " +
                      std::to_string(entries) + " | xargs touch") != 0) {
    std::fprintf(stderr, "bench_sftp_list: could not make the folder\n");
    return 1;
  }

  hostkey::Verifier verifier({dir + "/known_hosts", {}});
  Events events;
  session::ManagerOptions o;
  o.verifier = &verifier;
  o.events = &events;
  session::Manager manager(o);
  sftp::FileSystems channels(manager);
  auto s = manager.Connect(bench::KeyTarget(sshd.Port(), user, dir), std::make_shared<bench::NoQuestions>());
  if (!s.ok() || events.Wait((*s)->ID()) != session::State::Connected) {
    std::fprintf(stderr, "bench_sftp_list: connect failed\n");
    return 1;
  }
  auto ch = channels.For((*s)->ID(), sftp::kBrowse);
  if (!ch.ok()) {
    std::fprintf(stderr, "bench_sftp_list: no SFTP channel: %s\n", ch.error().Text().c_str());
    return 1;
  }

  std::string sftpCmd = bench::SftpBatchCommand(dir, sshd.Port(), user);
  std::vector<double> ours, theirs, theirConnect;
  double rssBefore = bench::StatusMiB("VmRSS"), rssHolding = 0;
  std::size_t listed = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto list = (*ch)->ReadNames(base::Context(), folder);
    ours.push_back(Millis(start));
    if (!list.ok()) {
      std::fprintf(stderr, "bench_sftp_list: listing failed: %s\nsession log:\n%s", list.error().Text().c_str(),
                   events.Log().c_str());
      return 1;
    }
    listed = list->size();
    rssHolding = std::max(rssHolding, bench::StatusMiB("VmRSS"));

    std::ofstream(dir + "/batch") << "ls -l " << folder << "\n";
    start = Clock::now();
    if (testsupport::Sh(sftpCmd) != 0) {
      std::fprintf(stderr, "bench_sftp_list: sftp failed: %s\n", sftpCmd.c_str());
      return 1;
    }
    theirs.push_back(Millis(start));
    std::ofstream(dir + "/batch") << "pwd\n";
    start = Clock::now();
    testsupport::Sh(sftpCmd);
    theirConnect.push_back(Millis(start));
  }
  double a = bench::Median(ours), b = bench::Median(theirs) - bench::Median(theirConnect);
  std::printf(
      "sftp list %zu entries: shellwick median %.1f ms, OpenSSH sftp `ls -l` median %.1f ms (%.1f ms with its "
      "connection), ratio %.2f (%d rounds)\n",
      listed, a, b, bench::Median(theirs), a / b, rounds);
  std::printf("memory: resident %.1f MiB before, %.1f MiB holding the listing, peak %.1f MiB\n", rssBefore,
              rssHolding, bench::StatusMiB("VmHWM"));
  (*s)->Disconnect();
  testsupport::Sh("rm -rf " + dir);
  return 0;
}
