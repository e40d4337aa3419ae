// A real OpenSSH server for tests, started on a free loopback port with a
// generated configuration and host key, stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Runs a command through /bin/sh; its exit status.
int Sh(const std::string& cmd);
// Output of a command (stdout), trailing newline removed.
std::string ShOut(const std::string& cmd);
std::string MakeTempDir(const std::string& prefix);
int FreePort();

class Sshd {
 public:
  // extraConfig lines are appended to the generated sshd_config.
  explicit Sshd(const std::string& dir, std::vector<std::string> extraConfig = {}, int port = 0,
                const std::string& hostKeyType = "ed25519");
  ~Sshd();
  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // "ssh-ed25519 AAAA…" of the host key.
  std::string HostKeyLine() const;
  // Allows a public key (.pub text) to sign in as the current user.
  void Authorize(const std::string& pubLine);
  // The per-connection server processes (children of the listener).
  std::vector<pid_t> ConnectionPids() const;
  void Stop();
  std::string Log() const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// An ssh-agent with its own socket; stopped with the object.
class Agent {
 public:
  explicit Agent(const std::string& dir);
  ~Agent();
  const std::string& Socket() const { return socket_; }
  bool Add(const std::string& keyFile);

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// Generates a key pair at path (and path.pub); passphrase may be empty.
bool GenerateKey(const std::string& path, const std::string& type = "ed25519",
                 const std::string& passphrase = "");
std::string ReadFile(const std::string& path);

}  // namespace testsupport
