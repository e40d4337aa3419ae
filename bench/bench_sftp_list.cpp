// Listing a remote folder of 100,000 entries over SFTP on a loopback sshd,
// as a ratio to OpenSSH's `sftp -b` running `ls -l` on it in the same run.
// sftp's time includes its connection, so a batch without the listing is
// timed too and taken off. Ours is FSService.List as a remote pane calls it
// on an open session: read through the directory cache (each round with
// refresh, so every round reads the server), links prepared, the listing
// sorted and registered. Then the page's next steps on it: View re-sorting
// by size and Rows for one screen, through the bound calls.
// Also prints this process's resident memory while it holds the listing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/fs_service.h"
#include "bench_support.h"
#include "fs/local.h"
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

const bridge::Operation& Op(const bridge::Service& svc, const std::string& name) {
  for (const auto& o : svc.operations)
    if (o.name == name) return o;
  std::fprintf(stderr, "bench_sftp_list: no operation %s\n", name.c_str());
  std::exit(1);
}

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
  const std::string sessionId = (*s)->ID();
  fs::Listings listings;
  app::DirCache cache(
      [&](const std::string& id, std::function<void(const base::Context&)> fn) {
        auto owner = manager.Get(id);
        return owner.ok() && (*owner)->Go(std::move(fn));
      },
      nullptr);
  app::FSService files(
      listings, cache, [] { return static_cast<shell::Application*>(nullptr); },
      std::make_shared<fs::Local>(),
      [&](const base::Context&, const std::string& id) -> apperr::Result<std::shared_ptr<fs::FS>> {
        auto browse = channels.For(id, sftp::kBrowse);
        if (!browse.ok()) return std::move(browse).error();
        return std::shared_ptr<fs::FS>(std::move(*browse));
      },
      [](const std::string&, const base::Json&) {});
  const bridge::Service bound = files.Bind();
  const bridge::Operation& viewOp = Op(bound, "View");
  const bridge::Operation& rowsOp = Op(bound, "Rows");
  const fs::Pane pane{"remote", sessionId};

  std::string sftpCmd = bench::SftpBatchCommand(dir, sshd.Port(), user);
  std::vector<double> ours, theirs, theirConnect, views, screens, hits;
  double rssBefore = bench::StatusMiB("VmRSS"), rssHolding = 0;
  int64_t listed = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto list = files.List(base::Context(), pane, folder, {"name", false, false, ""}, true);
    ours.push_back(Millis(start));
    if (!list.ok()) {
      std::fprintf(stderr, "bench_sftp_list: listing failed in round %d: %s\nsession log:\n%s", i + 1,
                   list.error().Text().c_str(), events.Log().c_str());
      return 1;
    }
    listed = list->count;
    rssHolding = std::max(rssHolding, bench::StatusMiB("VmRSS"));

    start = Clock::now();
    auto count = viewOp.handler(base::Context(),
                                base::Json::array({list->id, {{"sort", "size"}, {"desc", true}, {"hidden", false}, {"filter", ""}}}));
    views.push_back(Millis(start));
    start = Clock::now();
    auto screen = rowsOp.handler(base::Context(), base::Json::array({list->id, 0, 60}));
    screens.push_back(Millis(start));
    if (!count.ok() || *count != listed || !screen.ok() || screen->size() != 60) {
      std::fprintf(stderr, "bench_sftp_list: View or Rows failed\n");
      return 1;
    }
    // Another pane opening the same folder is answered by the cache.
    start = Clock::now();
    auto again = files.List(base::Context(), pane, folder, {"name", false, false, ""}, false);
    hits.push_back(Millis(start));
    if (!again.ok()) return 1;
    rssHolding = std::max(rssHolding, bench::StatusMiB("VmRSS"));
    (void)files.Release(again->id);
    (void)files.Release(list->id);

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
      "FSService.List of %lld remote entries: shellwick median %.1f ms, OpenSSH sftp `ls -l` median %.1f ms "
      "(%.1f ms with its connection), ratio %.2f (%d rounds)\n",
      static_cast<long long>(listed), a, b, bench::Median(theirs), a / b, rounds);
  std::printf("View by size %.1f ms, Rows for one screen %.2f ms, together %.1f ms; cached List %.1f ms (medians)\n",
              bench::Median(views), bench::Median(screens), bench::Median(views) + bench::Median(screens), bench::Median(hits));
  std::printf("memory: resident %.1f MiB before, %.1f MiB holding the listing, peak %.1f MiB\n", rssBefore,
              rssHolding, bench::StatusMiB("VmHWM"));
  cache.Drop(sessionId);
  (*s)->Disconnect();
  testsupport::Sh("rm -rf " + dir);
  return 0;
}
