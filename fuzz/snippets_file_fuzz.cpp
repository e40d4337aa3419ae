// Reads arbitrary bytes as a snippets file: reading must never crash, and a
// file that reads must write back to text that reads to the same list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "snippet/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = snippet::ParseFile(text, "snippets.json");
  if (!list.ok()) return 0;
  auto again = snippet::ParseFile(snippet::EncodeFile(*list), "snippets.json");
  // The reader refuses invalid UTF-8, so what it returns writes back exactly.
  if (!again.ok() || *again != *list) __builtin_trap();
  return 0;
}
