#include "sftp/id_names.h"

#include <charconv>
#include <deque>

namespace sftp {

std::map<uint32_t, std::string> ParseIDFile(std::string_view text) {
  std::map<uint32_t, std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    if (end > kIDLineCap) break;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));

    std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos || c1 == 0) continue;
    std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::size_t c3 = line.find(':', c2 + 1);
    std::string_view idText = line.substr(c2 + 1, (c3 == std::string_view::npos ? line.size() : c3) - c2 - 1);
    uint32_t id = 0;
    auto [ptr, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    if (idText.empty() || ec != std::errc() || ptr != idText.data() + idText.size()) continue;
    out[id] = std::string(line.substr(0, c1));
  }
  return out;
}

apperr::Result<std::string> ReadCapped(const base::Context& ctx, Client& c, const std::string& path,
                                       std::size_t cap) {
  auto h = c.Open(ctx, path, kOpenRead);
  if (!h.ok()) return h.error();
  // A few reads in flight; the server answers them in order.
  constexpr uint32_t kChunk = 32 * 1024;
  constexpr int kAhead = 4;
  std::string out;
  std::deque<Future<std::string>> ahead;
  uint64_t asked = 0;
  auto ask = [&] {
    if (asked >= cap) return;
    uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kChunk, cap - asked));
    ahead.push_back(c.ReadAsync(*h, asked, len));
    asked += len;
  };
  for (int i = 0; i < kAhead; i++) ask();
  std::optional<apperr::Error> failed;
  while (!ahead.empty()) {
    auto got = ahead.front().Wait(ctx);
    ahead.pop_front();
    if (!got.ok()) {
      failed = got.error();
      break;
    }
    // A short read may come before the end (pipes, /proc files): only an
    // empty one ends the file. Bytes behind a short read would be out of
    // place, so the reads still in flight are dropped and asked again.
    if (got->empty()) break;
    bool shortRead = got->size() < kChunk && out.size() + got->size() < cap;
    out += *got;
    if (out.size() >= cap) break;
    if (shortRead) {
      ahead.clear();
      asked = out.size();
    }
    ask();
  }
  (void)c.CloseAsync(*h);
  if (failed) return *failed;
  if (out.size() > cap) out.resize(cap);
  return out;
}

IDNames::~IDNames() {
  if (stop_) stop_();
  if (loader_.joinable()) loader_.join();
}

void IDNames::Start(std::shared_ptr<Client> c, std::chrono::milliseconds timeLimit) {
  if (started_.exchange(true)) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), timeLimit);
  stop_ = cancel;
  loader_ = std::thread([this, c = std::move(c), ctx = ctx] {
    auto load = [&](const char* path) {
      // Only a regular file: opening a pipe or device would stall the
      // server's one thread, and with it every listing on the channel.
      auto st = c->Stat(ctx, path);
      if (!st.ok() || !st->IsRegular()) return std::map<uint32_t, std::string>();
      auto text = ReadCapped(ctx, *c, path, kIDFileCap);
      if (!text.ok()) return std::map<uint32_t, std::string>();
      // The cap may have cut the last line short.
      if (text->size() == kIDFileCap) text->resize(text->rfind('\n') == std::string::npos ? 0 : text->rfind('\n'));
      return ParseIDFile(*text);
    };
    auto users = load("/etc/passwd");
    auto groups = load("/etc/group");
    {
      base::MutexLock lk(mu_);
      users_ = std::move(users);
      groups_ = std::move(groups);
    }
    loaded_ = true;
  });
}

std::string IDNames::User(uint32_t uid) const {
  base::MutexLock lk(mu_);
  auto it = users_.find(uid);
  return it != users_.end() && !it->second.empty() ? it->second : std::to_string(uid);
}

std::string IDNames::Group(uint32_t gid) const {
  base::MutexLock lk(mu_);
  auto it = groups_.find(gid);
  return it != groups_.end() && !it->second.empty() ? it->second : std::to_string(gid);
}

}  // namespace sftp
