// Terminal output through channel, pump and socket to a page client, against
// OpenSSH `ssh` on the same local sshd in the same run:
//   throughput  a shell printing a large base64 stream to a page that
//               acknowledges every frame, vs `ssh -T host 'head | base64'`;
//   echo        one typed character until its echo arrives, vs `ssh -tt`;
//   memory      growth of the process's peak RSS while a page acknowledges
//               slowly, which the pump's flow control must keep bounded.
//
// Usage: bench_terminal [STREAM [ROUNDS [MEMSTREAM [ACKMS]]]]. STREAM and
// MEMSTREAM are bytes of random input given to base64 (suffix K or M
// allowed); ACKMS is the slow page's delay per acknowledgement. The defaults
// are 64M, 200, 16M and 5, also taken from SHELLWICK_BENCH_STREAM,
// SHELLWICK_BENCH_ROUNDS, SHELLWICK_BENCH_MEMSTREAM and SHELLWICK_BENCH_ACK_MS.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostkey/verifier.h"
#include "bench_support.h"
#include "session/session.h"
#include "support/sshd.h"
#include "support/ws_client.h"
#include "term/frames.h"
#include "term/server.h"
#include "term/terminal.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;

constexpr char kPageOrigin[] = "shellwick://app";
constexpr double kMiB = 1024.0 * 1024.0;

// Thrown so that the server, terminals and sshd still get shut down.
[[noreturn]] void Fail(const std::string& why) { throw std::runtime_error(why); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "64M", "512K" or a plain byte count.
long long ParseSize(const std::string& s) {
  char* end = nullptr;
  long long n = std::strtoll(s.c_str(), &end, 10);
  if (end && (*end == 'M' || *end == 'm')) n *= 1024 * 1024;
  if (end && (*end == 'K' || *end == 'k')) n *= 1024;
  if (n <= 0) Fail("bad size: " + s);
  return n;
}

std::string Arg(int argc, char** argv, int i, const char* env, const char* fallback) {
  if (argc > i) return argv[i];
  if (const char* v = std::getenv(env); v && *v) return v;
  return fallback;
}

// Length of `base64 -w 76` output for n input bytes, newlines included.
long long Base64Length(long long n) {
  long long chars = (n + 2) / 3 * 4;
  return chars + (chars + 75) / 76;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// kB figure of one "Name:   123 kB" line of /proc/self/status.
long StatusKiB(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

// Voluntary context switches of every thread of a process so far: each is a
// thread going to sleep to wait for another, so their count per keystroke
// or per MiB shows the thread hand-offs on the path, load or no load.
long long VoluntarySwitches(pid_t pid) {
  long long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atoll(line.c_str() + 24);
  }
  return total;
}

// Resets the peak RSS to the current RSS, so VmHWM afterwards shows only what
// the measured part needed; false on kernels that do not allow it.
bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}


// A page on the terminal socket: authenticates, attaches one terminal, then
// reads output frames on its own thread and acknowledges each one, after
// ackDelay when that is not zero.
class Page {
 public:
  Page(const term::Server& server, term::RawID id, Clock::duration ackDelay) : id_(id), ackDelay_(ackDelay) {
    if (auto ec = client_.Connect(server.Port(), "/term", kPageOrigin)) Fail("page connect: " + ec.message());
    if (client_.Authenticate(server.Token())) Fail("page authentication failed");
    if (auto ec = client_.SendBinary(term::EncodeFrame(term::Op::Attach, id_, 0)))
      Fail("page attach: " + ec.message());
    ws_.binary(true);
    beast::get_lowest_layer(ws_).expires_never();  // the helper's time limit was for setting up
    ReadNext();
    ioc_.restart();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Page() {
    net::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    thread_.join();
  }

  void Type(std::string bytes) {
    net::post(ioc_, [this, f = term::EncodeFrame(term::Op::Input, id_, 0, bytes)]() mutable {
      Write(std::move(f));
    });
  }

  // Output received from now on is searched for needle.
  void Expect(std::string needle) {
    std::lock_guard lk(mu_);
    needle_ = std::move(needle);
    recent_.clear();
    found_.reset();
  }
  // When the frame holding the expected text arrived; nullopt on timeout.
  std::optional<Clock::time_point> Wait(Clock::duration timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return found_.has_value() || ended_; });
    return found_;
  }
  long long Bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  long long Frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }

 private:
  void ReadNext() {
    ws_.async_read(in_, [this](beast::error_code ec, std::size_t) { OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    auto now = Clock::now();
    if (ec) {
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
      return;
    }
    std::string_view msg(static_cast<const char*>(in_.data().data()), in_.size());
    auto frame = term::DecodeFrame(msg);
    std::optional<std::uint32_t> ack;
    if (frame && frame->op == term::Op::Output) {
      Record(frame->payload, now);
      ack = frame->seq;
    }
    in_.consume(in_.size());
    if (!ack) return ReadNext();
    std::string ackFrame = term::EncodeFrame(term::Op::Ack, id_, *ack);
    if (ackDelay_ == Clock::duration::zero()) {
      Write(std::move(ackFrame));
      return ReadNext();
    }
    // A slow page: nothing more is read until the acknowledgement is out.
    timer_.expires_after(ackDelay_);
    timer_.async_wait([this, ackFrame = std::move(ackFrame)](beast::error_code) mutable {
      Write(std::move(ackFrame));
      ReadNext();
    });
  }

  void Record(std::string_view payload, Clock::time_point at) {
    std::lock_guard lk(mu_);
    bytes_ += static_cast<long long>(payload.size());
    ++frames_;
    if (needle_.empty() || found_) return;
    recent_.append(payload);
    if (recent_.find(needle_) != std::string::npos) {
      found_ = at;
      cv_.notify_all();
    } else if (recent_.size() > 4096) {
      recent_.erase(0, recent_.size() - needle_.size());  // keeps a needle split across frames
    }
  }

  // One write at a time; the rest wait their turn in order.
  void Write(std::string frame) {
    outbox_.push_back(std::move(frame));
    if (outbox_.size() == 1) WriteFront();
  }
  void WriteFront() {
    ws_.async_write(net::buffer(outbox_.front()), [this](beast::error_code ec, std::size_t) {
      outbox_.pop_front();
      if (ec) outbox_.clear();
      if (!outbox_.empty()) WriteFront();
    });
  }

  const term::RawID id_;
  const Clock::duration ackDelay_;
  testsupport::WsClient client_;
  testsupport::WsClient::Stream& ws_ = client_.Socket();
  net::io_context& ioc_ = client_.Context();
  net::steady_timer timer_{ioc_};
  beast::flat_buffer in_;
  std::deque<std::string> outbox_;  // I/O thread only
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  long long bytes_ = 0, frames_ = 0;
  std::string needle_, recent_;
  std::optional<Clock::time_point> found_;
  bool ended_ = false;
};

// One terminal on the session, reachable through the socket server, with the
// time its shell ended.
class OpenTerminal {
 public:
  OpenTerminal(session::Session& s, term::Server& server) : server_(server) {
    auto t = term::Terminal::Open(
        s, 80, 24, "",
        [this](const term::ExitInfo&) {
          std::lock_guard lk(mu_);
          exitedAt_ = Clock::now();
          cv_.notify_all();
        },
        [&server](const std::shared_ptr<term::Terminal>& made) { server.Add(made); });
    if (!t.ok()) Fail("open terminal: " + t.error().Text());
    term_ = *t;
  }
  ~OpenTerminal() {
    term_->Close();
    WaitExit(10s);
    server_.Remove(term_->ID());
  }
  term::RawID Raw() const { return term_->Raw(); }
  std::optional<Clock::time_point> WaitExit(Clock::duration timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return exitedAt_.has_value(); });
    return exitedAt_;
  }

 private:
  term::Server& server_;
  std::shared_ptr<term::Terminal> term_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> exitedAt_;
};

// Waits until the shell has started and runs commands: the echoed command
// line reads SW''READY, only the command's output reads SWREADY.
void WaitForPrompt(Page& page) {
  page.Expect("SWREADY");
  page.Type("echo SW''READY\r");
  if (!page.Wait(30s)) Fail("the shell did not answer");
}

std::string FloodCommand(long long n) {
  return "head -c " + std::to_string(n) + " /dev/urandom | base64 -w 76";
}

struct Flood {
  double seconds;
  long long received, frames;
};

// Runs the flood in a fresh terminal and times it from sending the command
// to the terminal's end, which comes only after every frame was acknowledged.
Flood RunFlood(session::Session& s, term::Server& server, long long n, Clock::duration ackDelay,
               const std::function<void()>& beforeCommand = nullptr) {
  OpenTerminal t(s, server);
  Page page(server, t.Raw(), ackDelay);
  WaitForPrompt(page);
  if (beforeCommand) beforeCommand();
  long long before = page.Bytes(), framesBefore = page.Frames();
  auto start = Clock::now();
  page.Type(FloodCommand(n) + "; exit\r");
  auto ended = t.WaitExit(30min);
  if (!ended) Fail("the flood did not end");
  return {Seconds(*ended - start), page.Bytes() - before, page.Frames() - framesBefore};
}

// `ssh -tt` to the same server with pipes for its standard input and output.
class SshTty {
 public:
  explicit SshTty(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) Fail("pipe failed");
    pid_ = fork();
    if (pid_ < 0) Fail("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp("ssh", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toSsh_ = in[1];
    fromSsh_ = out[0];
  }
  pid_t Pid() const { return pid_; }
  ~SshTty() {
    Type("exit\r");
    close(toSsh_);
    Drain(2s);  // lets ssh deliver its last output and leave
    close(fromSsh_);
    int status;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, &status, 0);
    }
  }

  void Type(const std::string& bytes) {
    if (write(toSsh_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) Fail("write to ssh");
  }
  // Throws away output already there, then reads until needle appears.
  std::optional<Clock::time_point> WaitFor(const std::string& needle, Clock::duration timeout) {
    std::string seen;
    auto deadline = Clock::now() + timeout;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fromSsh_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t n = read(fromSsh_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      auto at = Clock::now();
      seen.append(buf, static_cast<std::size_t>(n));
      if (seen.find(needle) != std::string::npos) return at;
    }
  }
  void Drain(Clock::duration quiet) {
    char buf[4096];
    pollfd p{fromSsh_, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count())) > 0 &&
           read(fromSsh_, buf, sizeof buf) > 0) {
    }
  }
  void DrainNow() {
    char buf[4096];
    pollfd p{fromSsh_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && read(fromSsh_, buf, sizeof buf) > 0) {
    }
  }

 private:
  pid_t pid_ = -1;
  int toSsh_ = -1, fromSsh_ = -1;
};

// Typed characters cycle through the alphabet; the line is cleared now and
// then so it stays short.
constexpr auto kEchoPause = 20ms;  // longer than the pump's 8 ms quiet spell
constexpr int kClearEvery = 50;

char EchoChar(int round) { return static_cast<char>('a' + round % 26); }

std::vector<double> EchoRounds(int rounds, const std::function<void(char)>& expectAndType,
                               const std::function<std::optional<Clock::time_point>()>& wait,
                               const std::function<void()>& clearLine) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    if (i > 0 && i % kClearEvery == 0) {
      clearLine();
      std::this_thread::sleep_for(50ms);
    }
    auto start = Clock::now();
    expectAndType(EchoChar(i));
    auto echoed = wait();
    if (!echoed) Fail("no echo for a typed character");
    ms.push_back(Ms(*echoed - start));
    std::this_thread::sleep_for(kEchoPause);
  }
  return ms;
}

}  // namespace

int Run(int argc, char** argv) {
  const long long streamBytes = ParseSize(Arg(argc, argv, 1, "SHELLWICK_BENCH_STREAM", "64M"));
  const int rounds = std::atoi(Arg(argc, argv, 2, "SHELLWICK_BENCH_ROUNDS", "200").c_str());
  const long long memBytes = ParseSize(Arg(argc, argv, 3, "SHELLWICK_BENCH_MEMSTREAM", "16M"));
  if (rounds <= 0) Fail("bad round count");
  // The slow page's delay before each acknowledgement.
  const auto ackDelay = std::chrono::milliseconds(std::atoi(Arg(argc, argv, 4, "SHELLWICK_BENCH_ACK_MS", "5").c_str()));
  signal(SIGPIPE, SIG_IGN);

  std::string dir = testsupport::MakeTempDir("sw-bench");
  testsupport::GenerateKey(dir + "/id");
  testsupport::Sshd sshd(dir);
  if (!sshd.Running()) Fail("sshd did not start");
  std::string user = bench::PrepareServer(sshd, dir);
  std::vector<std::string> sshArgs = {"ssh", "-q", "-o", "BatchMode=yes", "-o",
                                      "UserKnownHostsFile=" + dir + "/known_hosts", "-o",
                                      "StrictHostKeyChecking=yes", "-o", "IdentitiesOnly=yes", "-F", "/dev/null",
                                      "-i", dir + "/id", "-p", std::to_string(sshd.Port()), user + "@127.0.0.1"};
  std::string sshLine;
  for (const auto& a : sshArgs) sshLine += (sshLine.empty() ? "" : " ") + a;

  hostkey::Verifier verifier({dir + "/known_hosts", {}});
  bench::Waiter events;
  session::ManagerOptions o;
  o.verifier = &verifier;
  o.events = &events;
  session::Manager manager(o);
  session::Target target = bench::KeyTarget(sshd.Port(), user, dir);
  auto connected = manager.Connect(target, std::make_shared<bench::NoQuestions>());
  if (!connected.ok() || events.Wait((*connected)->ID()) != session::State::Connected) Fail("connect failed");
  session::Session& s = **connected;

  auto server = term::Server::New({kPageOrigin}, nullptr);
  if (!server.ok()) Fail("socket server: " + server.error().Text());
  term::Server& srv = **server;

  // Memory first, before other phases leave freed memory in the process.
  {
    long hwmBefore = 0;
    bool reset = false;
    Flood slow = RunFlood(s, srv, memBytes, ackDelay, [&] {
      reset = ResetPeakRss();
      hwmBefore = StatusKiB("VmHWM");
    });
    long hwmAfter = StatusKiB("VmHWM"), rssAfter = StatusKiB("VmRSS");
    if (hwmBefore < 0 || hwmAfter < 0) Fail("no VmHWM in /proc/self/status");
    if (slow.received < Base64Length(memBytes)) Fail("slow page received less than the stream");
    std::printf(
        "memory: peak RSS grew %.2f MiB (%.1f -> %.1f MiB%s; RSS after the terminal ended %.1f MiB) while a "
        "page acknowledging every frame after %lld ms took %.1f MiB of terminal output in %.1f s (%.1f MiB/s)\n",
        (hwmAfter - hwmBefore) / 1024.0, hwmBefore / 1024.0, hwmAfter / 1024.0,
        reset ? ", peak reset before the stream" : ", peak not resettable: includes start-up", rssAfter / 1024.0,
        static_cast<long long>(ackDelay.count()),
        slow.received / kMiB, slow.seconds, slow.received / kMiB / slow.seconds);
  }

  // Throughput. Both rates are for the same base64 text; the terminal's
  // stream is a little longer, as the pty turns each newline into CR LF.
  {
    const double textMiB = static_cast<double>(Base64Length(streamBytes)) / kMiB;
    const long long switchesBefore = VoluntarySwitches(getpid());
    Flood ours = RunFlood(s, srv, streamBytes, Clock::duration::zero());
    const long long floodSwitches = VoluntarySwitches(getpid()) - switchesBefore;
    if (ours.received < Base64Length(streamBytes)) Fail("the page received less than the stream");

    std::string quoted = "'" + FloodCommand(streamBytes) + "'";
    std::string sshT = "ssh -T" + sshLine.substr(3);
    auto start = Clock::now();
    if (testsupport::Sh(sshT + " " + quoted + " > /dev/null") != 0) Fail("ssh failed: " + sshT);
    double sshSeconds = Seconds(Clock::now() - start);
    // ssh's figure includes its connection set-up; ours starts on an open
    // terminal. The set-up alone, to show how much that is.
    start = Clock::now();
    if (testsupport::Sh(sshT + " true") != 0) Fail("ssh failed: " + sshT);
    double sshSetup = Seconds(Clock::now() - start);

    // The terminal's stream passes through a pty on the server; so does this.
    std::string sshTT = "ssh -tt" + sshLine.substr(3);
    start = Clock::now();
    if (testsupport::Sh(sshTT + " " + quoted + " < /dev/null > /dev/null") != 0) Fail("ssh failed: " + sshTT);
    double sshPtySeconds = Seconds(Clock::now() - start);

    double a = textMiB / ours.seconds, b = textMiB / sshSeconds, c = textMiB / (sshSeconds - sshSetup);
    double d = textMiB / (sshPtySeconds - sshSetup);
    std::printf(
        "throughput: %.1f MiB of base64 text (%lld random bytes): shellwick %.1f MiB/s, OpenSSH ssh -T %.1f "
        "MiB/s (%.1f MiB/s without its %.0f ms set-up), ratio %.2f (%.2f); %lld frames of %.1f KiB on average\n",
        textMiB, streamBytes, a, b, c, sshSetup * 1000, a / b, a / c, ours.frames,
        ours.received / 1024.0 / static_cast<double>(std::max(ours.frames, 1LL)));
    std::printf("throughput with a pty: OpenSSH ssh -tt %.1f MiB/s without set-up, ratio %.2f\n", d, a / d);
    std::printf("flood thread wake-ups: %.0f per MiB, %.1f per frame (this process: program and test page)\n",
                static_cast<double>(floodSwitches) / (static_cast<double>(ours.received) / kMiB),
                static_cast<double>(floodSwitches) / static_cast<double>(std::max(ours.frames, 1LL)));
  }

  // Keystroke echo.
  {
    std::vector<double> ours, theirs;
    long long ourSwitches = 0, sshSwitches = 0;
    {
      OpenTerminal t(s, srv);
      Page page(srv, t.Raw(), Clock::duration::zero());
      WaitForPrompt(page);
      const long long before = VoluntarySwitches(getpid());
      ours = EchoRounds(
          rounds,
          [&](char c) {
            page.Expect(std::string(1, c));
            page.Type(std::string(1, c));
          },
          [&] { return page.Wait(5s); }, [&] { page.Type("\x15"); });
      ourSwitches = VoluntarySwitches(getpid()) - before;
    }
    {
      std::vector<std::string> args = sshArgs;
      args.insert(args.begin() + 1, "-tt");
      SshTty ssh(args);
      ssh.Type("echo SW''READY\r");
      if (!ssh.WaitFor("SWREADY", 30s)) Fail("ssh -tt: the shell did not answer");
      char typed = 0;
      const long long before = VoluntarySwitches(ssh.Pid());
      theirs = EchoRounds(
          rounds,
          [&](char c) {
            ssh.DrainNow();
            typed = c;
            ssh.Type(std::string(1, c));
          },
          [&] { return ssh.WaitFor(std::string(1, typed), 5s); },
          [&] { ssh.Type("\x15"); });
      sshSwitches = VoluntarySwitches(ssh.Pid()) - before;
    }
    double a50 = Percentile(ours, 0.5), a99 = Percentile(ours, 0.99);
    double b50 = Percentile(theirs, 0.5), b99 = Percentile(theirs, 0.99);
    std::printf(
        "echo: shellwick median %.2f ms p99 %.2f ms, OpenSSH ssh -tt median %.2f ms p99 %.2f ms, ratio median "
        "%.2f p99 %.2f (%d keystrokes each)\n",
        a50, a99, b50, b99, a50 / b50, a99 / b99, rounds);
    std::printf(
        "echo thread wake-ups per keystroke: this process (program and test page) %.1f, ssh -tt %.1f\n",
        static_cast<double>(ourSwitches) / rounds, static_cast<double>(sshSwitches) / rounds);
  }

  server.value()->Close();
  manager.Close();
  testsupport::Sh("rm -rf " + dir);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_terminal: %s\n", e.what());
    return 1;
  }
}
