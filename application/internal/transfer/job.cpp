#include "transfer/job.h"

namespace transfer {

bool HasPartial(ItemFiles& files) {
  base::MutexLock lk(files.mu);
  return files.staging || !files.partial.empty();
}

void DiscardPartial(const base::Context& ctx, fs::FS& dst, ItemFiles& files) {
  std::optional<fs::PrivateDir> staging;
  std::string partial;
  {
    base::MutexLock lk(files.mu);
    staging = std::move(files.staging);
    files.staging.reset();
    partial = std::move(files.partial);
    files.partial.clear();
    files.partialOf.reset();
    files.written = 0;
  }
  if (staging) {
    // A staging folder swapped for something else since is not ours to delete.
    if (staging->Intact()) (void)dst.RemoveAll(ctx, staging->Path());
    return;
  }
  if (!partial.empty()) (void)dst.Remove(ctx, partial);
}

}  // namespace transfer
