// Time from Connect to "connected" against a local sshd, as a ratio to
// `ssh -o BatchMode=yes host true` against the same server in the same run.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "hostkey/verifier.h"
#include "bench_support.h"
#include "session/session.h"
#include "support/sshd.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {


// Takes a copy, so the caller's samples keep their order. v must not be empty. With an even count
// this is the upper of the two middle values: for 20 rounds, index 10, the eleventh smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string dir = testsupport::MakeTempDir("sw-bench");
  testsupport::GenerateKey(dir + "/id");
  testsupport::Sshd sshd(dir);
  if (!sshd.Running()) {
    std::fprintf(stderr, "bench_connect: sshd did not start\n");
    return 1;
  }
  std::string user = bench::PrepareServer(sshd, dir);

  // Uses the same known_hosts path that the ssh command below is given.
  hostkey::Verifier verifier({dir + "/known_hosts", {}});
  bench::Waiter events;
  session::ManagerOptions o;
  o.verifier = &verifier;
  o.events = &events;
  // The manager's options hold plain pointers to verifier and events, so both are declared first
  // and outlive it.
  session::Manager manager(o);
  session::Target t = bench::KeyTarget(sshd.Port(), user, dir);
  auto creds = std::make_shared<bench::NoQuestions>();

  std::vector<double> ours, theirs;
  // An empty config and IdentitiesOnly keep the user's own settings and agent keys out of the
  // comparison, and BatchMode makes ssh fail instead of prompting.
  std::string sshCmd = "ssh -q -o BatchMode=yes -o UserKnownHostsFile=" + dir +
                       "/known_hosts -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -F /dev/null -i " +
                       dir + "/id -p " + std::to_string(sshd.Port()) + " " + user + "@127.0.0.1 true";
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto s = manager.Connect(t, creds);
    // A successful Connect result is not enough: the round counts once Wait reports Connected.
    if (!s.ok() || events.Wait((*s)->ID()) != session::State::Connected) {
      std::fprintf(stderr, "bench_connect: connect failed\n");
      return 1;
    }
    // Recorded before Disconnect, so closing is not timed. The ssh figure covers its whole
    // process, from start through running true to exit.
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    (*s)->Disconnect();

    start = Clock::now();
    if (testsupport::Sh(sshCmd) != 0) {
      std::fprintf(stderr, "bench_connect: ssh failed: %s\n", sshCmd.c_str());
      return 1;
    }
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // A ratio below 1 means the session code was faster: 30 ms against 60 ms prints 0.50.
  double a = Median(ours), b = Median(theirs);
  std::printf("connect: shellwick median %.1f ms, OpenSSH ssh median %.1f ms, ratio %.2f (%d rounds)\n", a, b,
              a / b, rounds);
  testsupport::Sh("rm -rf " + dir);
  return 0;
}
