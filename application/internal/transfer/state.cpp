/*
 * Converts between State and the page's names through one table indexed by the enum's value, so
 * both directions agree.
 */
#include "transfer/state.h"

#include <array>

#include "transfer/types.h"

namespace transfer {

namespace {
// In the order of State.
const std::array<const std::string*, 7> kWire = {&kQueued, &kRunning, &kPaused,  &kDone,
                                                 &kFailed, &kCanceled, &kSkipped};
}  // namespace

const std::string& Wire(State s) { return *kWire[static_cast<std::size_t>(s)]; }

// Matching is exact: "paused" is found at index 2 and becomes State::kPaused.
std::optional<State> StateFromWire(std::string_view s) {
  for (std::size_t i = 0; i < kWire.size(); ++i)
    if (*kWire[i] == s) return static_cast<State>(i);
  return std::nullopt;
}

}  // namespace transfer
