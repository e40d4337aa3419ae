// The page's built files, carried inside the program.
#pragma once

#include <string_view>
#include <vector>

#include "bridge/http.h"

namespace assets {

struct File {
  std::string_view path;  // "/index.html", "/assets/index-3f2a1c.js"
  std::string_view data;
  std::string_view contentType;
};

// The embedded file at an URL path, or nullptr.
const File* Find(std::string_view path);
std::vector<const File*> All();

// Serves the embedded files: "/" and "" are index.html; a missing file is
// 404; anything but GET and HEAD is 405. Hashed files under /assets/ may be
// cached for good; index.html never is.
bridge::AssetHandler FileServer();

}  // namespace assets
