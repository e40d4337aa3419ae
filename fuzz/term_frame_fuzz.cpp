// Feeds arbitrary socket messages to the terminal frame decoder. Nothing may
// crash, and whatever decodes must encode back to the same bytes. The first
// 24 bytes are also tried as a terminal id.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "term/frames.h"

namespace {

#define REQUIRE(ok)                                                  \
  do {                                                               \
    if (!(ok)) {                                                     \
      std::fprintf(stderr, "term frame fuzz: failed: %s\n", #ok);   \
      __builtin_trap();                                              \
    }                                                                \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto frame = term::DecodeFrame(input);
  REQUIRE(frame.has_value() == (size >= term::Frame::kHeaderSize));
  if (frame) {
    REQUIRE(frame->payload.size() == size - term::Frame::kHeaderSize);
    REQUIRE(term::EncodeFrame(frame->op, frame->id, frame->seq, frame->payload) == input);

    auto resize = term::DecodeResize(frame->payload);
    REQUIRE(resize.has_value() == (frame->payload.size() >= 4));
    if (resize) REQUIRE(term::EncodeResize(*resize) == frame->payload.substr(0, 4));
  }

  auto id = term::ParseRawID(input.substr(0, 24));
  if (id) {
    std::string text = term::FormatRawID(*id);
    REQUIRE(text.size() == 24);
    REQUIRE(term::ParseRawID(text) == id);
  }
  return 0;
}
