// The hosts file at 10,000 hosts: time to load it at start, to change one
// host (SaveProfile: copy, encode, write) and to write it whole (Update with
// no change), plain and sealed under a random 32-byte key. Loading a sealed
// file is what a start does: open (withheld), then Protect, which opens the
// envelope and writes the file once more under the key. Each figure is the
// median of several rounds, printed with its ratio to the floor measured in
// the same run: parsing the same JSON with nothing else, and writing the
// same bytes with the same atomic writer.
//
// Usage: bench_profiles [HOSTS [ROUNDS]]; defaults 10000 and 7.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/write_atomic.h"
#include "profile/file.h"
#include "profile/store.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double MedianMs(int rounds, F&& run) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (!run()) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Hosts spread over 4 vaults and 200 folders, half of them connected once.
profile::Snapshot MakeContent(int hosts) {
  profile::Snapshot s;
  s.lastConnected.emplace();
  for (int v = 0; v < 4; ++v)
    s.vaults.push_back({base::NewID(), "Vault " + std::to_string(v), v % 2 ? "teal" : ""});
  for (int f = 0; f < 200; ++f) {
    profile::Folder folder{base::NewID(), s.vaults[f % 4].id, "Folder " + std::to_string(f), ""};
    if (f >= 4) folder.parentId = s.folders[f - 4].id;  // chains in the same vault
    s.folders.push_back(folder);
  }
  for (int h = 0; h < hosts; ++h) {
    profile::Profile p;
    p.id = base::NewID();
    p.vaultId = s.vaults[h % 4].id;
    p.name = "host-" + std::to_string((h * 7919) % hosts) + (h % 3 ? " web" : " Datenbank");
    p.host = "10." + std::to_string(h / 65536 % 256) + "." + std::to_string(h / 256 % 256) + "." +
             std::to_string(h % 256);
    p.port = 22;
    p.user = "deploy";
    p.auth = h % 2 ? "password" : "keyfile";
    if (p.auth == "keyfile") {
      p.keyPath = "/home/user/.ssh/id_ed25519";
      p.keyPathFor = p.user + "@" + p.host + ":22";
    }
    if (h % 5 == 0) p.folderId = s.folders[(h / 4) % 50 * 4 + h % 4].id;
    if (h % 2 == 0) {
      p.lastConnected = 1'700'000'000'000 + h;
      (*s.lastConnected)[p.id] = p.lastConnected;
    }
    p.os = h % 4 ? "ubuntu" : "";
    s.profiles.push_back(std::move(p));
  }
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[noreturn]] void Fail(const char* what, const apperr::Error& err) {
  std::fprintf(stderr, "bench_profiles: %s: %s\n", what, err.Text().c_str());
  std::exit(1);
}

struct Figures {
  double load, change, save;
};

Figures Measure(const std::string& path, const std::string& key, int rounds) {
  auto openStore = [&] {
    auto store = profile::Store::Open(path);
    if (!store) Fail("open", store.error());
    if (!key.empty())
      if (auto st = (*store)->Protect(key); !st) Fail("protect", st.error());
    return std::move(*store);
  };
  Figures f{};
  f.load = MedianMs(rounds, [&] { return openStore() != nullptr; });

  auto store = openStore();
  profile::Profile p = store->Snapshot().profiles[4321];
  int n = 0;
  f.change = MedianMs(rounds, [&] {
    p.name = "renamed " + std::to_string(++n);
    auto saved = store->SaveProfile(p);
    if (!saved) Fail("save profile", saved.error());
    return true;
  });
  f.save = MedianMs(rounds, [&] {
    auto st = store->Update([](profile::Snapshot&) { return apperr::Status{}; });
    if (!st) Fail("update", st.error());
    return true;
  });
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (hosts < 5000 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_profiles [HOSTS>=5000 [ROUNDS]]\n");
    return 2;
  }
  char tmpl[] = "/tmp/bench-profiles-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string plainPath = dir + "/plain/profiles.json";
  const std::string sealedPath = dir + "/sealed/profiles.json";

  const profile::Snapshot content = MakeContent(hosts);
  const std::string text = profile::EncodeFile(content);
  for (const auto& path : {plainPath, sealedPath})
    if (auto st = base::WriteAtomic(path, text); !st) Fail("write", st.error());
  std::string key(32, '\0');
  base::RandomBytes(key.data(), key.size());
  {
    auto store = profile::Store::Open(sealedPath);
    if (!store) Fail("open", store.error());
    if (auto st = (*store)->Protect(key); !st) Fail("protect", st.error());
  }

  // The floor: the same JSON parsed with nothing else, the same bytes written.
  double parseFloor = MedianMs(rounds, [&] {
    std::string bytes = ReadAll(plainPath);
    return !nlohmann::json::parse(bytes).is_discarded();
  });
  // What refusing deep nesting adds to every load: one scan of the text.
  const std::string plainBytes = ReadAll(plainPath);
  double nestingScan = MedianMs(rounds, [&] { return base::CheckNesting(plainBytes).ok(); });
  const std::string floorPath = dir + "/floor/profiles.json";
  double writeFloor = MedianMs(rounds, [&] { return base::WriteAtomic(floorPath, text).ok(); });

  Figures plain = Measure(plainPath, "", rounds);
  Figures sealed = Measure(sealedPath, key, rounds);
  std::filesystem::remove_all(dir);

  std::printf("profiles: %d hosts, file %.1f KiB, median of %d rounds\n", hosts,
              static_cast<double>(text.size()) / 1024, rounds);
  std::printf("  floor: json parse %.1f ms, atomic write %.1f ms\n", parseFloor, writeFloor);
  std::printf("  nesting check %.2f ms (%.1f%% of the parse)\n", nestingScan,
              100 * nestingScan / parseFloor);
  std::printf(
      "  load   plain %7.1f ms (%.2fx parse)   sealed %7.1f ms (%.2fx plain; opens and re-seals)\n",
      plain.load, plain.load / parseFloor, sealed.load, sealed.load / plain.load);
  std::printf("  change plain %7.1f ms (%.2fx write)   sealed %7.1f ms (%.2fx plain)\n",
              plain.change, plain.change / writeFloor, sealed.change, sealed.change / plain.change);
  std::printf("  save   plain %7.1f ms (%.2fx write)   sealed %7.1f ms (%.2fx plain)\n", plain.save,
              plain.save / writeFloor, sealed.save, sealed.save / plain.save);
  return 0;
}
