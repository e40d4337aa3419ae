/*
 * Looks up files in a table compiled into the program and serves them over HTTP. Table turns the
 * generated entries into File records, Find and All hand out pointers into it, and FileServer maps
 * each request to one Find.
 */
#include "assets/assets.h"

#include <cstddef>

// Provided by the generated table (see embed_assets.cpp).
namespace assets::generated {
struct Entry {
  const char* path;
  const char* contentType;
  const unsigned char* begin;
  const unsigned char* end;
};
extern const Entry kEntries[];
extern const std::size_t kCount;
}  // namespace assets::generated

namespace assets {

namespace {
const std::vector<File>& Table() {
  // Built on the first call and never changed afterwards, so the File pointers given out stay
  // valid.
  static const std::vector<File> files = [] {
    std::vector<File> out;
    for (std::size_t i = 0; i < generated::kCount; ++i) {
      const auto& e = generated::kEntries[i];
      // The views point at the embedded bytes without copying them; end is one past the last byte.
      out.push_back({e.path,
                     std::string_view(reinterpret_cast<const char*>(e.begin),
                                      static_cast<std::size_t>(e.end - e.begin)),
                     e.contentType});
    }
    return out;
  }();
  return files;
}
}  // namespace

const File* Find(std::string_view path) {
  for (const auto& f : Table())
    if (f.path == path) return &f;
  return nullptr;
}

std::vector<const File*> All() {
  std::vector<const File*> out;
  for (const auto& f : Table()) out.push_back(&f);
  return out;
}

bridge::AssetHandler FileServer() {
  return [](const bridge::HttpRequest& req, bridge::HttpResponse& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.SetHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = "method not allowed\n";
      return;
    }
    std::string_view path = req.path;
    if (path.empty() || path == "/") path = "/index.html";
    const File* f = Find(path);
    if (!f) {
      res.status = 404;
      res.SetHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = "not found\n";
      return;
    }
    res.status = 200;
    res.SetHeader("Content-Type", std::string(f->contentType));
    // "/assets/" is eight characters, so "/assets/index-3f2a1c.js" may be kept for 365 days, while
    // "/index.html" compares as "/index.h" and gets no-cache.
    res.SetHeader("Cache-Control", path.substr(0, 8) == "/assets/"
                                       ? "public, max-age=31536000, immutable"
                                       : "no-cache");
    res.SetHeader("X-Content-Type-Options", "nosniff");
    // HEAD gets no body, yet Content-Length below still gives the size GET would send.
    res.body = req.method == "HEAD" ? std::string() : std::string(f->data);
    res.SetHeader("Content-Length", std::to_string(f->data.size()));
  };
}

}  // namespace assets
