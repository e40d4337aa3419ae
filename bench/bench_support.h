// Pieces the benchmarks share: waiting for a session to connect, and a
// question-asker for runs that must never ask anything.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <fstream>

#include "session/session.h"
#include "support/sshd.h"
#include "support/trusting_creds.h"

namespace bench {

using namespace std::chrono_literals;

// CPU time spent by the whole machine so far (every process, user and
// system), in seconds: on a loopback run the client, sshd and the server's
// subsystem share the same cores, so this shows what a run costs in all.
inline double MachineCpuSeconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
  return static_cast<double>(user + nice + system + irq + softirq) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Waiter : public session::Events {
 public:
  void SessionLog(const std::string&, const session::LogEntry&) override {}
  void SessionState(const session::Info& info) override {
    std::lock_guard lk(mu_);
    last_[info.id] = info.state;
    cv_.notify_all();
  }
  session::State Wait(const std::string& id) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] {
      auto s = last_.find(id);
      return s != last_.end() && (s->second == session::State::Connected || s->second == session::State::Failed);
    });
    return last_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, session::State> last_;
};

// Never asked: the host key is on record and the key file is unencrypted.
class NoQuestions : public testsupport::TrustingCreds {
 public:
  NoQuestions() : TrustingCreds(/*trustUnknownHostKey=*/false) {}
};

// Lets the benchmark's key (dir/id) sign in and records the server's host
// key in dir/known_hosts. Returns the user to sign in as: the remote command
// runs through that user's shell, so as root a user whose shell reads no
// start-up files keeps someone's .bashrc out of the figures.
inline std::string PrepareServer(testsupport::Sshd& sshd, const std::string& dir) {
  sshd.Authorize(testsupport::ReadFile(dir + "/id.pub"));
  std::string hostField = "[127.0.0.1]:" + std::to_string(sshd.Port());
  std::ofstream(dir + "/known_hosts") << hostField << " " << sshd.HostKeyLine() << "\n";
  std::string user = testsupport::ShOut("id -un");
  if (geteuid() == 0) {
    user = "shellwick-bench";
    testsupport::Sh("id " + user + " >/dev/null 2>&1 || useradd -m -s /bin/sh " + user);
    // Not locked (sshd refuses locked accounts), yet without a password.
    testsupport::Sh("usermod -p '*' " + user);
    testsupport::Sh("chmod 0755 " + dir + " && chmod 0644 " + dir + "/authorized_keys");
  }
  return user;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "VmRSS" or "VmHWM" of this process, in MiB.
inline double StatusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  while (in >> k) {
    if (k == key + ":") {
      double kb = 0;
      in >> kb;
      return kb / 1024;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// OpenSSH's sftp running the batch file dir/batch against the benchmark's
// server with its key only (output dropped), as a shell command.
inline std::string SftpBatchCommand(const std::string& dir, int port, const std::string& user) {
  return "sftp -q -b " + dir + "/batch -o BatchMode=yes -o UserKnownHostsFile=" + dir +
         "/known_hosts -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -F /dev/null -i " + dir + "/id -P " +
         std::to_string(port) + " " + user + "@127.0.0.1 >/dev/null";
}

// Signs in as user with the benchmark's key file only.
inline session::Target KeyTarget(int port, const std::string& user, const std::string& dir) {
  session::Target t;
  t.host = "127.0.0.1";
  t.port = port;
  t.user = user;
  t.methods = {"publickey"};
  t.identityFiles = {dir + "/id"};
  return t;
}

}  // namespace bench
