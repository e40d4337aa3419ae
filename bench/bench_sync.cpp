// The sync server under load, against the real shellwick-sync program on
// loopback: push and pull of 10,000 items, 1,000 event streams held open
// with the time one change takes to reach all of them (p50, p99), and the
// server's memory with those streams.
//   bench_sync [--streams N] [--items N]
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "client/client.h"
#include "e2ee/keys.h"
#include "wire/records.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Both are set once in main and then read by the helpers: dataDir before the fork, since the
// server gets it as an argument, and baseUrl from the line the server prints. No request can be
// made before baseUrl is filled.
std::string baseUrl, dataDir;

// libcurl may hand over one answer in several pieces, so each is appended. Returning anything but
// the full byte count would make libcurl abort the transfer.
size_t collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Makes one blocking request on a fresh handle, so connections are not reused between calls. The
// result of the transfer itself is not returned: if no answer arrives the status stays 0, which
// callers comparing with 200 treat as a failure.
std::pair<long, std::string> call(const std::string& method, const std::string& path, const std::string& body,
                                  const std::string& token = "") {
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, (baseUrl + path).c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!token.empty()) h = curl_slist_append(h, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  // libcurl keeps only the pointer to the body, which stays valid because the caller's string
  // outlives the transfer. A GET skips this, as setting the field would attach a body.
  if (method != "GET") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return {status, out};
}

// Goes through the whole registration: asks for a code, picks it out of the mail the server wrote
// to its outbox directory, trades it for a ticket, and registers with that ticket. This works only
// because the server runs on the same machine with dataDir as its data directory.
std::string signUp(const std::string& email) {
  call("POST", "/v1/auth/code", R"({"email":")" + email + "\"}");
  std::string code;
  for (const auto& e : fs::directory_iterator(dataDir + "/outbox")) {
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::smatch m;
    // The address must open the file, so mail to another account is passed over. Directory order
    // is unspecified, and the last match wins.
    if (text.find("To: " + email) == 0 && std::regex_search(text, m, std::regex("code is ([A-Z0-9]{6})"))) code = m[1];
  }
  auto t = wire::Json::parse(call("POST", "/v1/auth/code/verify",
                                  R"({"email":")" + email + R"(","code":")" + code + "\"}").second);
  std::string zeros = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  std::string reg = R"({"ticket":")" + t["ticket"].get<std::string>() + R"(","authKey":")" + zeros +
                    R"(","authVerifier":")" + zeros +
                    R"(","kdf":{"algorithm":"argon2id","time":2,"memoryKiB":19456,"threads":1,"salt":"AAAAAAAAAAAAAAAAAAAAAA=="},)"
                    R"("keys":{"encryptedUserKey":"AQ==","publicKey":")" + zeros +
                    R"(","encryptedPrivateKey":"AQ=="},"personalVault":{"id":")" + e2ee::NewID() +
                    R"(","encryptedData":"AQ==","encryptedKey":"AQ=="},"device":"bench"})";
  auto a = wire::Json::parse(call("POST", "/v1/auth/register", reg).second);
  return a["session"]["token"];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Returns -1 when the process or its VmRSS line cannot be read. Six characters are the length of
// "VmRSS:"; stol then skips the padding and stops before the unit.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Push and pull of the same items through the program's sync client
// (pooled connections, bounded and decoded answers, pages that must
// advance), as ratios against the plain requests above.
bool throughClient(const std::string& token, int items, double rawPushMs, double rawPullMs) {
  auto c = client::Client::New(baseUrl);
  if (!c) return false;
  c->SetToken(token);
  auto acct = c->Account({});
  if (!acct) return false;
  std::string vault = acct->PersonalVaultID;
  e2ee::Bytes data(200, 7);
  auto t0 = Clock::now();
  for (int done = 0; done < items;) {
    std::vector<wire::Change> batch;
    // The inner loop advances done, which also ends the outer one: 900 items go out as batches of
    // 400, 400 and 100.
    for (int n = std::min(400, items - done); n > 0; --n, ++done)
      batch.push_back(wire::Change{"kh" + std::to_string(done), "known_host", "", data, false, 0});
    auto r = c->Push({}, vault, 1, batch);
    if (!r) {
      std::fprintf(stderr, "client push failed: %s\n", r.error().Text().c_str());
      return false;
    }
  }
  double pushMs = ms(Clock::now() - t0);
  t0 = Clock::now();
  auto all = c->AllItems({}, vault, 0, 1000);
  if (!all) {
    std::fprintf(stderr, "client pull failed: %s\n", all.error().Text().c_str());
    return false;
  }
  double pullMs = ms(Clock::now() - t0);
  std::printf("through the sync client: push %d items %.0f ms (%.2fx the plain requests), pull %zu items %.0f ms "
              "(%.2fx)\n",
              items, pushMs, pushMs / rawPushMs, all->Items.size(), pullMs, pullMs / rawPullMs);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 1000, items = 10000;
  // Options are read in pairs, so a last option without a value is ignored, and so are unknown
  // pairs.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--streams")) streams = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--items")) items = std::atoi(argv[i + 1]);
  }
  // Each stream costs a descriptor here and another in the server. The limit is raised before the
  // fork because the child inherits it through exec.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // Writing to a connection the server has closed then returns an error instead of killing the
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);

  dataDir = (fs::temp_directory_path() / ("bench-sync-" + e2ee::NewID())).string();
  int out[2];
  if (pipe(out) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    // Port 0 lets the kernel pick a free port, which is why the address has to be read back
    // through the pipe.
    execl(SHELLWICK_SYNC_BIN, SHELLWICK_SYNC_BIN, "--listen", "127.0.0.1:0", "--data", dataDir.c_str(),
          "--log-level", "warn", "--max-items", "1000000", nullptr);
    // Reached only when exec fails. _exit leaves the parent's copied stdio buffers and exit
    // handlers alone.
    _exit(127);
  }
  // With the parent's write end closed, a server that dies before printing its line gives end of
  // file below instead of a read that blocks forever.
  close(out[1]);
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') baseUrl += ch;
  int port = std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1));
  std::printf("bench_sync: server %s (pid %d); the machine may be shared and loaded\n", baseUrl.c_str(), pid);

  std::string token = signUp("bench@example.com");
  auto acct = wire::Json::parse(call("GET", "/v1/account", "", token).second);
  std::string vault = acct["personalVaultId"];
  long rssIdle = rssKiB(pid);

  // Push: batches of 400 changes of 200-byte sealed-looking items.
  std::string data = wire::Json(e2ee::Base64Encode(e2ee::Bytes(200, 7))).dump();
  auto t0 = Clock::now();
  for (int done = 0; done < items;) {
    std::string body = R"({"keyVersion":1,"changes":[)";
    int n = std::min(400, items - done);
    // i is the place in the batch and decides the comma; done numbers the item across batches. The
    // second batch starts with i = 0 and done = 400, so "kh400" has no comma before it.
    for (int i = 0; i < n; ++i, ++done)
      body += (i ? "," : "") + std::string(R"({"id":"kh)") + std::to_string(done) +
              R"(","kind":"known_host","data":)" + data + R"(,"baseRevision":0})";
    body += "]}";
    auto r = call("POST", "/v1/vaults/" + vault + "/items", body, token);
    if (r.first != 200) {
      std::fprintf(stderr, "push failed: %ld %s\n", r.first, r.second.substr(0, 200).c_str());
      return 1;
    }
  }
  double pushMs = ms(Clock::now() - t0);
  t0 = Clock::now();
  int64_t since = 0, pulled = 0;
  for (;;) {
    auto page = wire::Json::parse(
        call("GET", "/v1/vaults/" + vault + "/items?limit=1000&since=" + std::to_string(since), "", token).second);
    pulled += page["items"].size();
    // The empty check also protects the next line, as back() needs at least one item.
    if (!page["more"].get<bool>() || page["items"].empty()) break;
    // The last item's revision is the cursor for the next page, so this relies on pages being
    // sorted by rising revision.
    since = page["items"].back()["revision"];
  }
  double pullMs = ms(Clock::now() - t0);
  std::printf("push %d items: %.0f ms (%.0f items/s)\npull %lld items: %.0f ms (%.0f items/s)\n", items, pushMs,
              items / pushMs * 1000, (long long)pulled, pullMs, pulled / pullMs * 1000);
  // A second account gives the client run a vault of its own, so the same "kh" ids can be pushed
  // as new items. Signing up happens before the client's timers start.
  if (!throughClient(signUp("bench-client@example.com"), items, pushMs, pullMs)) return 1;

  long rssBefore = rssKiB(pid);
  // The streams: plain sockets, each sends its request and reads the hello.
  std::vector<int> fds;
  std::string req = "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nAuthorization: Bearer " +
                    token + "\r\n\r\n";
  for (int i = 0; i < streams; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "stream %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    if (write(fd, req.data(), req.size()) != ssize_t(req.size())) return 1;
    fds.push_back(fd);
  }
  std::vector<pollfd> pfds(fds.size());
  // Reads all streams until each has shown the marker, or 60 seconds pass. On return, when[i]
  // holds the milliseconds from start for stream i, or -1 if it never saw the marker.
  auto waitAll = [&](const char* marker, std::vector<double>& when, Clock::time_point start) {
    // Text is gathered per stream, so a marker split over two reads is still found.
    std::vector<std::string> buf(fds.size());
    std::size_t left = fds.size();
    when.assign(fds.size(), -1);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (left && Clock::now() < deadline) {
      // A finished stream is polled for no events; otherwise its unread bytes would wake poll
      // again and again. Those bytes stay in the socket for the next call.
      for (std::size_t i = 0; i < fds.size(); ++i) pfds[i] = {fds[i], short(when[i] < 0 ? POLLIN : 0), 0};
      // The one-second limit brings the loop back to check the deadline even when nothing arrives.
      if (poll(pfds.data(), pfds.size(), 1000) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(pfds[i].revents & POLLIN)) continue;
        char b[4096];
        ssize_t n = read(fds[i], b, sizeof b);
        if (n <= 0) continue;
        buf[i].append(b, n);
        if (buf[i].find(marker) != std::string::npos) {
          when[i] = ms(Clock::now() - start);
          --left;
        }
      }
    }
    return left == 0;
  };
  std::vector<double> when;
  // Every stream must have had its hello before the change is pushed, or a late one could miss it.
  // These times are not reported.
  if (!waitAll("\"hello\"", when, Clock::now())) {
    std::fprintf(stderr, "not every stream said hello\n");
    return 1;
  }
  long rssStreams = rssKiB(pid);

  // One change; time until every stream has seen it.
  auto start = Clock::now();
  auto r = call("POST", "/v1/vaults/" + vault + "/items",
                R"({"keyVersion":1,"changes":[{"id":"fanout","kind":"known_host","data":"AQ==","baseRevision":0}]})", token);
  if (r.first != 200) return 1;
  if (!waitAll("items.changed", when, start)) {
    std::fprintf(stderr, "not every stream got the change\n");
    return 1;
  }
  std::sort(when.begin(), when.end());
  // Takes the value at index p times the count, rounded down: with 10 streams, p99 is 9.9, so
  // index 9, the largest. The min keeps p = 1 inside the array.
  auto pct = [&](double p) { return when[std::min(when.size() - 1, std::size_t(p * when.size()))]; };
  std::printf("fan-out of one change to %d streams (from the push request): p50 %.1f ms, p99 %.1f ms, max %.1f ms "
              "(goal p99 < 250 ms)\n",
              streams, pct(0.50), pct(0.99), when.back());
  // The allocator keeps what the push and pull freed, so the streams may
  // fit in memory the process already holds: both figures are printed.
  std::printf("server memory (RSS): %.1f MB idle, %.1f MB after push and pull, %.1f MB with %d streams "
              "(goal < 200 MB)\n",
              rssIdle / 1024.0, rssBefore / 1024.0, rssStreams / 1024.0, streams);

  for (int fd : fds) close(fd);
  kill(pid, SIGTERM);
  // Waiting for the server to exit before deleting its directory keeps it from writing there
  // during the removal.
  waitpid(pid, nullptr, 0);
  fs::remove_all(dataDir);
  return 0;
}
