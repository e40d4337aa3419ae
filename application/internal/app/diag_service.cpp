/*
 * Gives the page figures about its own process and writes its timing marks to the log. Stats joins
 * the allocator's counters with values parsed from the process status text, and Mark adds the time
 * since start to what the page sends. Bind exposes these operations under the service's name.
 */
#include "app/diag_service.h"

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

namespace app {

namespace {
// Set during static initialisation, so times count from the loading of this code. The steady clock
// keeps them unaffected by changes to the system time.
const auto kProcessStart = std::chrono::steady_clock::now();
}

int64_t SinceStartMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               kProcessStart)
      .count();
}

void to_json(base::Json& j, const ProcStats& s) {
  j = base::Json::object();
  j["heapBytes"] = s.heapBytes;
  j["sysBytes"] = s.sysBytes;
  j["rssBytes"] = s.rssBytes;
  j["tasks"] = s.tasks;
}

ProcStatus ParseProcStatus(const std::string& text) {
  ProcStatus out;
  std::istringstream in(text);
  std::string line;
  // Extraction skips the padding after a key, so "VmRSS:    2048 kB" gives 2097152 bytes. A key
  // that is absent leaves its field at 0.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "VmRSS:") {
      uint64_t kib = 0;
      if (fields >> kib) out.rssBytes = kib * 1024;
    } else if (key == "Threads:") {
      fields >> out.threads;
    }
  }
  return out;
}

apperr::Result<ProcStats> DiagService::Stats() {
  ProcStats s;
  struct mallinfo2 mi = mallinfo2();
  // Blocks that malloc maps separately are not part of the arena figures, so hblkhd is added to
  // both sums.
  s.heapBytes = mi.uordblks + mi.hblkhd;
  s.sysBytes = mi.arena + mi.hblkhd;
  std::ifstream f("/proc/self/status");
  std::stringstream text;
  text << f.rdbuf();
  ProcStatus st = ParseProcStatus(text.str());
  s.rssBytes = st.rssBytes;
  // An unreadable status file gives empty text and 0 threads; the process still has at least the
  // calling one.
  s.tasks = st.threads > 0 ? st.threads : 1;
  return s;
}

apperr::Status DiagService::FreeOSMemory() {
  malloc_trim(0);
  return {};
}

apperr::Status DiagService::Mark(std::string name, double pageMs) {
  if (name.size() > 200) name.resize(200);
  // A NaN or infinite page time is logged as 0.
  log_->Info("mark", {{"name", name},
                      {"pageMs", std::isfinite(pageMs) ? pageMs : 0.0},
                      {"sinceStartMs", static_cast<long long>(SinceStartMs())}});
  return {};
}

bridge::Service DiagService::Bind() {
  return {"DiagService",
          {bridge::Bind("Stats", this, &DiagService::Stats),
           bridge::Bind("FreeOSMemory", this, &DiagService::FreeOSMemory),
           bridge::Bind("Mark", this, &DiagService::Mark)}};
}

}  // namespace app
