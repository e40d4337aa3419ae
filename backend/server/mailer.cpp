/*
 * Delivers mail by writing each message to a text file: Send fills a dot-named temporary file,
 * syncs it and renames it, so the final name appears only on a complete message.
 */
#include "server/mailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <spdlog/spdlog.h>

#include "e2ee/bytes.h"
#include "e2ee/keys.h"

namespace server {
namespace {

class OutboxMailer : public Mailer {
 public:
  explicit OutboxMailer(std::string dir) : dir_(std::move(dir)) {}

  // mkdir's result is ignored because the folder usually exists; if it can't be made, open fails
  // and reports it.
  Status Send(const Mail& m) override {
    ::mkdir(dir_.c_str(), 0700);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // The time comes first for sorting; the random part separates mails of the same instant.
    std::string name = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
                       "-" + e2ee::NewID().substr(0, 8) + ".txt";
    std::string tmp = dir_ + "/." + name, path = dir_ + "/" + name;
    std::string text = "To: " + m.to + "\nSubject: " + m.subject + "\n\n" + m.body + "\n";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Unavailable(std::string("outbox: ") + std::strerror(errno));
    // A short write counts as a failure, and the temporary file is then removed.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return Unavailable("outbox: could not write " + path);
    }
    spdlog::info("mail written to outbox file={}", path);
    return {};
  }

 private:
  std::string dir_;
};

}  // namespace

std::unique_ptr<Mailer> NewOutboxMailer(std::string dir) {
  return std::make_unique<OutboxMailer>(std::move(dir));
}

}  // namespace server
