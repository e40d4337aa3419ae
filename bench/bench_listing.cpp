// Listing a folder of 100,000 entries through FSService, as a file pane
// does: List (read the folder, apply the view), then View re-sorting by
// size and Rows for one screen, then the process's memory with the listing
// open. The folder read is compared with `ls -l` of the same folder in the
// same run (the figure a user knows), each the median of several rounds.
//
// Usage: bench_listing [ENTRIES [ROUNDS]]; defaults 100000 and 5.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/fs_service.h"
#include "base/ids.h"
#include "fs/local.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of this process and of its finished children, in milliseconds:
// on a shared, loaded machine wall time mostly measures the others.
double CpuMs() {
  struct rusage self {}, kids {};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &kids);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(self.ru_utime) + ms(self.ru_stime) + ms(kids.ru_utime) + ms(kids.ru_stime);
}

struct Timing {
  double wallMs = -1, cpuMs = -1;  // medians
};

template <typename F>
Timing Median(int rounds, F&& run) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    double c0 = CpuMs();
    if (!run()) return {};
    cpu.push_back(CpuMs() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

void Print(const char* what, const Timing& t) {
  std::printf("%-26s wall %9.1f ms   cpu %8.1f ms\n", what, t.wallMs, t.cpuMs);
}

// Resident set size in bytes, from /proc/self/status.
long RssBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  return 0;
}

// Files of varied sizes (sparse, so the folder costs no disk space), names
// of mixed case and length, one folder in fifty.
bool MakeFolder(const std::string& dir, int n) {
  std::filesystem::create_directories(dir);
  unsigned seed = 12345;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    std::string name = (i % 3 ? "report-" : "Photo_") + std::to_string(seed % 1000000) + "-" +
                       std::to_string(i) + (i % 7 ? ".txt" : ".JPG");
    std::string path = dir + "/" + name;
    if (i % 50 == 0) {
      if (::mkdir(path.c_str(), 0755) != 0) return false;
      continue;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::ftruncate(fd, (seed >> 8) % 10'000'000) != 0) return false;
    ::close(fd);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("bench-listing-" + base::NewID())).string();
  std::printf("listing a local folder of %d entries, median of %d rounds\n", entries, rounds);
  if (!MakeFolder(dir, entries)) {
    std::perror("making the folder");
    return 1;
  }

  fs::Listings listings;
  app::FSService svc(listings, std::make_shared<fs::Local>(), nullptr,
                     [](const std::string&, const base::Json&) {});
  base::Context ctx;
  const long rssBefore = RssBytes();

  std::string id;
  Timing list = Median(rounds, [&] {
    if (!id.empty()) (void)svc.Release(id);
    auto info = svc.List(ctx, {"local", ""}, dir, {"name", false, false, ""}, false);
    if (!info.ok() || info->count != entries) return false;
    id = info->id;
    return true;
  });
  const long rssAfter = RssBytes();
  const std::string ls = "ls -l '" + dir + "' >/dev/null";
  Timing lsMs = Median(rounds, [&] { return std::system(ls.c_str()) == 0; });

  // Each round asks for a different view, so every round really re-sorts.
  bool flip = true;
  Timing resort = Median(rounds, [&] {
    flip = !flip;
    auto n = svc.View(id, {flip ? "size" : "modified", flip, false, ""});
    auto rows = svc.Rows(id, 0, 60);
    return n.ok() && rows.ok() && rows->size() == 60;
  });
  Timing byName = Median(rounds, [&] {
    flip = !flip;
    auto n = svc.View(id, {"name", flip, false, ""});
    return n.ok() && svc.Rows(id, 0, 60).ok();
  });
  Timing filter = Median(rounds, [&] {
    flip = !flip;
    auto n = svc.View(id, {"size", false, false, flip ? "PHOTO" : "ört"});
    return n.ok() && svc.Rows(id, 0, 60).ok();
  });
  Timing find = Median(rounds, [&] { return svc.Find(id, "report-9", 0).ok(); });

  Print("FSService.List", list);
  Print("ls -l (same folder)", lsMs);
  std::printf("ratio List / ls -l: wall %.2f, cpu %.2f\n", list.wallMs / lsMs.wallMs,
              list.cpuMs / lsMs.cpuMs);
  Print("View by size + Rows(60)", resort);
  std::printf("  (goal under 50 ms)\n");
  Print("View by name + Rows(60)", byName);
  Print("View with filter + Rows", filter);
  Print("Find", find);
  std::printf("memory: listing open %.1f MB resident in all (+%.1f MB for the listing; goal under 100 MB)\n",
              rssAfter / 1e6, (rssAfter - rssBefore) / 1e6);
  std::filesystem::remove_all(dir);
  return 0;
}
