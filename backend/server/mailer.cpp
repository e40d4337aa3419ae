#include "server/mailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "e2ee/bytes.h"
#include "e2ee/keys.h"

namespace server {
namespace {

class OutboxMailer : public Mailer {
 public:
  explicit OutboxMailer(std::string dir) : dir_(std::move(dir)) {}

  Status Send(const Mail& m) override {
    ::mkdir(dir_.c_str(), 0700);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::string name = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
                       "-" + e2ee::NewID().substr(0, 8) + ".txt";
    std::string tmp = dir_ + "/." + name, path = dir_ + "/" + name;
    std::string text = "To: " + m.to + "\nSubject: " + m.subject + "\n\n" + m.body + "\n";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Unavailable(std::string("outbox: ") + std::strerror(errno));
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

// True for smtp URLs whose host is a loopback address.
bool loopbackURL(const std::string& url) {
  auto hostStart = url.find("://");
  if (hostStart == std::string::npos) return false;
  std::string rest = url.substr(hostStart + 3);
  return rest.rfind("127.", 0) == 0 || rest.rfind("localhost", 0) == 0 || rest.rfind("[::1]", 0) == 0;
}

class SmtpMailer : public Mailer {
 public:
  explicit SmtpMailer(SmtpOptions o) : o_(std::move(o)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    worker_ = std::thread([this] { run(); });
  }
  ~SmtpMailer() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  Status Send(const Mail& m) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.size() >= 10000) return Unavailable("smtp: queue full");
      queue_.push_back(m);
    }
    cv_.notify_one();
    return {};
  }

 private:
  void run() {
    for (;;) {
      Mail m;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, everything sent
        m = std::move(queue_.front());
        queue_.pop_front();
      }
      deliver(m);
    }
  }

  struct Payload {
    std::string text;
    std::size_t pos = 0;
  };
  static size_t read(char* buf, size_t size, size_t n, void* p) {
    auto* pl = static_cast<Payload*>(p);
    size_t len = std::min(size * n, pl->text.size() - pl->pos);
    std::memcpy(buf, pl->text.data() + pl->pos, len);
    pl->pos += len;
    return len;
  }

  void deliver(const Mail& m) {
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    // Addresses reach here validated (no spaces or control characters), so
    // nothing can add a header line.
    Payload pl;
    pl.text = "Date: " + std::string(date) + "\r\nTo: <" + m.to + ">\r\nFrom: <" + o_.from +
              ">\r\nSubject: " + m.subject + "\r\nMessage-ID: <" + e2ee::NewID() + "@shellwick-sync>\r\n" +
              "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    for (char ch : m.body) {
      if (ch == '\n') pl.text += "\r\n";
      else pl.text += ch;
    }
    pl.text += "\r\n";
    CURL* c = curl_easy_init();
    if (!c) return spdlog::error("smtp: cannot start libcurl");
    std::string from = "<" + o_.from + ">";
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + m.to + ">").c_str());
    curl_easy_setopt(c, CURLOPT_URL, o_.url.c_str());
    // STARTTLS is required off loopback, so a code never crosses the
    // network in clear.
    curl_easy_setopt(c, CURLOPT_USE_SSL, long(loopbackURL(o_.url) ? CURLUSESSL_TRY : CURLUSESSL_ALL));
    if (!o_.user.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, o_.user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, o_.password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &SmtpMailer::read);
    curl_easy_setopt(c, CURLOPT_READDATA, &pl);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) spdlog::error("smtp: mail not sent error={}", curl_easy_strerror(rc));
    else spdlog::info("smtp: mail sent");
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(c);
    e2ee::Wipe(pl.text.data(), pl.text.size());
  }

  SmtpOptions o_;
  std::mutex mu_;  // guards queue_ and stopping_
  std::condition_variable cv_;
  std::deque<Mail> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Mailer> NewSmtpMailer(SmtpOptions o) { return std::make_unique<SmtpMailer>(std::move(o)); }

std::unique_ptr<Mailer> NewOutboxMailer(std::string dir) {
  return std::make_unique<OutboxMailer>(std::move(dir));
}

}  // namespace server
