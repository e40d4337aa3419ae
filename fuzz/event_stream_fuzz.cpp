// Feeds arbitrary bytes to the sync client's event-stream parser, once whole
// and once in pieces cut where the first byte says. Nothing may crash, both
// runs must give the same events and the same verdict, no event may exceed
// the cap, and every event goes through the event decoder as Listen does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client/event_stream.h"
#include "wire/records.h"

namespace {

#define REQUIRE(ok)                                                  \
  do {                                                               \
    if (!(ok)) {                                                     \
      std::fprintf(stderr, "event stream fuzz: failed: %s\n", #ok); \
      __builtin_trap();                                              \
    }                                                                \
  } while (0)

struct Run {
  std::vector<std::string> events;
  bool ok = true;
  std::string error;
};

Run Parse(std::string_view input, std::size_t piece) {
  Run run;
  client::EventStreamParser parser([&](std::string_view data) {
    REQUIRE(!data.empty());
    REQUIRE(data.size() <= client::EventStreamParser::kMaxEvent);
    run.events.emplace_back(data);
    (void)wire::Decode<wire::Event>(data);
    return true;
  });
  for (std::size_t at = 0; at < input.size() && run.ok; at += piece)
    run.ok = parser.Feed(input.substr(at, piece));
  run.error = parser.error();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 16 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  Run whole = Parse(input, input.size() + 1);
  Run pieces = Parse(input, piece);
  REQUIRE(whole.ok == pieces.ok);
  REQUIRE(whole.error == pieces.error);
  REQUIRE(whole.events == pieces.events);
  REQUIRE(whole.ok == whole.error.empty());
  return 0;
}
