/*
 * Works on "/"-separated paths as text alone, so no file system is asked and symbolic links play
 * no part. Join and Dir put together raw text and leave "." and ".." to Clean, while Base and the
 * two tests read the text as it stands.
 */
#include "fs/path.h"

#include <vector>

namespace fs {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        // Clean("a/../../b") pops "a", then keeps the second "..", giving "../b". For "/a/../../b"
        // that second ".." is dropped, giving "/b".
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  // Clean would turn "" into ".", so the all-empty case is answered here.
  return any ? Clean(joined) : "";
}

std::string Dir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // The slash stays in the text: "/a" is cut to "/", not to "", which Clean would make ".".
  return Clean(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool SafeSegment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace fs
