/*
 * Talks to an SSH agent over its Unix socket: connects, sends one request for the key list and
 * decodes the reply. A message is a four-byte big-endian length, then a type byte and a body.
 * ListAgentKeys checks length and type and hands the body to ParseIdentitiesAnswer, which needs no
 * socket. The descriptor belongs to the caller, and ListAgentKeys leaves it open whether it
 * succeeds or fails.
 */
#include "session/agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace session {

using apperr::Error;

namespace {
constexpr unsigned char kRequestIdentities = 11;
constexpr unsigned char kIdentitiesAnswer = 12;
constexpr uint32_t kMaxMessage = 256 * 1024;
constexpr uint32_t kMaxKeys = 1024;
constexpr int kTimeoutMs = 5000;

// A stream socket may deliver a message in pieces, so this loops until n bytes are in. The
// time-out starts anew for each piece, and an early end of file is a failure.
bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, kTimeoutMs) <= 0) return false;
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

uint32_t Be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

apperr::Result<int> DialAgent(const std::string& path) {
  if (path.empty()) return Error::Plain("SSH_AUTH_SOCK is not set");
  sockaddr_un addr{};
  // An equal length is refused too, which keeps room for the closing NUL that the zeroed struct
  // supplies.
  if (path.size() >= sizeof addr.sun_path) return Error::Plain("agent socket path is too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Plain(std::string("socket: ") + std::strerror(errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    close(fd);
    return Error::Plain("dial unix " + path + ": " + std::strerror(err));
  }
  return fd;
}

apperr::Result<std::vector<AgentKey>> ParseIdentitiesAnswer(const std::string& body) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  size_t left = body.size();
  auto take32 = [&](uint32_t& v) {
    if (left < 4) return false;
    v = Be32(p);
    p += 4;
    left -= 4;
    return true;
  };
  auto takeString = [&](std::string& s) {
    uint32_t len;
    // The length is checked against what is left before p moves: a string claiming 10 bytes with 6
    // left fails instead of reading past the body.
    if (!take32(len) || len > left) return false;
    s.assign(reinterpret_cast<const char*>(p), len);
    p += len;
    left -= len;
    return true;
  };
  uint32_t n;
  if (!take32(n) || n > kMaxKeys) return Error::Plain("agent: malformed identities answer");
  std::vector<AgentKey> keys;
  for (uint32_t i = 0; i < n; ++i) {
    AgentKey k;
    if (!takeString(k.blob) || !takeString(k.comment))
      return Error::Plain("agent: malformed identities answer");
    keys.push_back(std::move(k));
  }
  return keys;
}

apperr::Result<std::vector<AgentKey>> ListAgentKeys(int fd) {
  const unsigned char req[5] = {0, 0, 0, 1, kRequestIdentities};
  if (write(fd, req, sizeof req) != static_cast<ssize_t>(sizeof req))
    return Error::Plain("agent: write failed");
  unsigned char head[4];
  if (!ReadFull(fd, head, 4)) return Error::Plain("agent: no answer");
  uint32_t len = Be32(head);
  // Checked before the buffer is allocated, because the agent picks this number. At least 1
  // guarantees the type byte read below.
  if (len < 1 || len > kMaxMessage) return Error::Plain("agent: answer too large");
  std::string msg(len, '\0');
  if (!ReadFull(fd, msg.data(), len)) return Error::Plain("agent: short answer");
  if (static_cast<unsigned char>(msg[0]) != kIdentitiesAnswer)
    return Error::Plain("agent: refused to list keys");
  return ParseIdentitiesAnswer(msg.substr(1));
}

}  // namespace session
