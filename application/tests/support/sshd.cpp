/*
 * Shell, file and port helpers, and on top of them two owners of child processes, an sshd and an
 * ssh-agent. Both constructors spawn their program in the foreground, so that pid_ is the process
 * itself, and then poll until it can be reached; both destructors end and reap it. An Sshd keeps
 * its host key, configuration, authorized keys and log as files in one directory, through which
 * Authorize and Log work on a running server. Failures show in return values or in pid_ at -1.
 */
#include "support/sshd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  // A command ended by a signal has no exit status and gives -1, so a test for 0 fails as it
  // should.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ShOut(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, hence the writable buffer; a failure gives an empty string.
  char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the address lets the kernel pick a free port, which getsockname then reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool GenerateKey(const std::string& path, const std::string& type, const std::string& passphrase) {
  // The arguments are pasted into a shell line: path must hold no spaces or shell characters,
  // passphrase no single quote.
  std::string bits = type == "rsa" ? " -b 2048" : "";
  return Sh("ssh-keygen -q -t " + type + bits + " -N '" + passphrase + "' -C test-key -f " + path +
            " </dev/null >/dev/null 2>&1") == 0;
}

static bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

Sshd::Sshd(const std::string& dir, std::vector<std::string> extra, int port,
           const std::string& hostKeyType)
    : dir_(dir), port_(port ? port : FreePort()) {
  // sshd run as root refuses to start without its privilege separation directory.
  if (geteuid() == 0) Sh("mkdir -p /run/sshd && chmod 0755 /run/sshd");
  std::string hostKey = dir_ + "/host_" + hostKeyType;
  // A host key already in dir is kept, so a second server started there shows the same identity.
  if (access(hostKey.c_str(), R_OK) != 0 && !GenerateKey(hostKey, hostKeyType)) return;
  std::ofstream(dir_ + "/authorized_keys", std::ios::app).flush();
  std::ofstream cfg(dir_ + "/sshd_config");
  // sshd keeps the first value of a keyword: the test's lines go first.
  for (const auto& l : extra) cfg << l << "\n";
  cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << hostKey
      << "\nPidFile " << dir_ << "/sshd.pid\nAuthorizedKeysFile " << dir_
      << "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
         "KbdInteractiveAuthentication no\nPermitRootLogin yes\nLogLevel DEBUG3\n"
         "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  // The configuration must be flushed to disk before sshd is spawned to read it.
  cfg.close();
  std::string logPath = dir_ + "/sshd.log";
  std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-f", dir_ + "/sshd_config", "-E", logPath};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  // Up to 200 pauses of 25 ms, about 5 s. An sshd that exits early, say on a bad configuration
  // line, is reaped here, and pid_ goes back to -1 so that Stop does not wait for it again.
  for (int i = 0; i < 200 && !PortOpen(port_); ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

Sshd::~Sshd() { Stop(); }

void Sshd::Stop() {
  if (pid_ <= 0) return;
  // Collected while the listener lives: once it is gone its children get another parent and the
  // search finds none.
  for (pid_t c : ConnectionPids()) {
    kill(c, SIGCONT);
    kill(c, SIGKILL);
  }
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Sshd::HostKeyLine() const {
  std::string pub = ShOut("cat " + dir_ + "/host_*.pub | head -1");
  // Cuts the comment at the second space: "ssh-ed25519 AAAA test-key" becomes "ssh-ed25519 AAAA".
  auto sp = pub.find(' ', pub.find(' ') + 1);
  return sp == std::string::npos ? pub : pub.substr(0, sp);
}

void Sshd::Authorize(const std::string& pubLine) {
  std::ofstream(dir_ + "/authorized_keys", std::ios::app) << pubLine << "\n";
}

std::vector<pid_t> Sshd::ConnectionPids() const {
  std::vector<pid_t> out;
  if (pid_ <= 0) return out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
    // The process name stands in parentheses and may itself contain spaces or ")", so fields are
    // counted from the last one: "42 (sshd) S 17" leaves "S 17", parent 17.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid_) out.push_back(p);
  }
  closedir(d);
  return out;
}

std::string Sshd::Log() const { return ReadFile(dir_ + "/sshd.log"); }

Agent::Agent(const std::string& dir) : socket_(dir + "/agent.sock") {
  std::vector<std::string> args = {"/usr/bin/ssh-agent", "-D", "-a", socket_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  // Waits up to about 2 s for the socket file, which Add needs.
  for (int i = 0; i < 200 && access(socket_.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Agent::~Agent() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
}

bool Agent::Add(const std::string& keyFile) {
  return Sh("SSH_AUTH_SOCK=" + socket_ + " ssh-add -q " + keyFile + " >/dev/null 2>&1") == 0;
}

}  // namespace testsupport
