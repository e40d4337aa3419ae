// Diagnostics for the page: memory, live threads, timing marks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apperr/error.h"
#include "base/json.h"
#include "base/log.h"
#include "bridge/registry.h"

namespace app {

struct ProcStats {
  uint64_t heapBytes = 0;  // bytes of live heap blocks
  uint64_t sysBytes = 0;   // memory the allocator obtained from the system
  uint64_t rssBytes = 0;   // resident set size; 0 where not reported
  int tasks = 1;           // live threads of the process
};
void to_json(base::Json& j, const ProcStats& s);

// Values of "VmRSS:" (bytes) and "Threads:" from a /proc/<pid>/status text.
struct ProcStatus {
  uint64_t rssBytes = 0;
  int threads = 0;
};
ProcStatus ParseProcStatus(const std::string& text);

class DiagService {
 public:
  explicit DiagService(std::shared_ptr<base::Logger> log) : log_(std::move(log)) {}

  apperr::Result<ProcStats> Stats();
  apperr::Status FreeOSMemory();
  apperr::Status Mark(std::string name, double pageMs);

  bridge::Service Bind();

 private:
  std::shared_ptr<base::Logger> log_;
};

// Milliseconds since the process started.
int64_t SinceStartMs();

}  // namespace app
