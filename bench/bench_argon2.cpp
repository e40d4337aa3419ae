// Time of one passphrase derivation with the default Argon2id parameters
// (3 passes, 64 MiB, 4 lanes) on this machine: the wait a user sees when
// signing in or unlocking. Prints the median of several runs, and its ratio
// to a bare libargon2 hash with the same parameters in the same run (the
// rest of the derivation, HKDF and wiping, should add next to nothing).
#include <argon2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "e2ee/kdf.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double MedianMs(int runs, F&& run) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (!run()) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  auto params = e2ee::DefaultKDF();
  if (!params) {
    std::fprintf(stderr, "bench_argon2: %s\n", params.error().Text().c_str());
    return 1;
  }
  const e2ee::KDFParams& p = *params;
  const std::string passphrase = "correct horse battery staple";
  constexpr int kRuns = 5;

  double ours = MedianMs(kRuns, [&] { return e2ee::DeriveKeys(passphrase, p).ok(); });
  double bare = MedianMs(kRuns, [&] {
    uint8_t out[32];
    return argon2id_hash_raw(p.Time, p.MemoryKiB, p.Threads, passphrase.data(), passphrase.size(),
                             p.Salt.data(), p.Salt.size(), out, sizeof out) == ARGON2_OK;
  });
  if (ours < 0 || bare < 0) {
    std::fprintf(stderr, "bench_argon2: derivation failed\n");
    return 1;
  }
  std::printf("argon2id default: %.1f ms (median of %d; t=%u m=%u KiB p=%u)\n", ours, kRuns,
              p.Time, p.MemoryKiB, static_cast<unsigned>(p.Threads));
  std::printf("argon2id default vs bare libargon2: %.2fx (%.1f ms)\n", ours / bare, bare);
  return 0;
}
