// The speed shown for one running item: measured over a sliding window of
// about 8 seconds, and changed only when the new figure differs enough from
// the shown one, so the number does not flicker.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "base/context.h"

namespace transfer {

// Not thread-safe: the queue's progress ticker uses it under the queue's lock.
class Gauge {
 public:
  // Starts over with one sample; nothing is shown until a second of history.
  void Reset(base::Clock::time_point now, int64_t bytes);
  // Adds a sample and returns the rate to show, in bytes per second.
  double Reading(base::Clock::time_point now, int64_t bytes);

 private:
  std::deque<std::pair<base::Clock::time_point, int64_t>> samples_;
  double shown_ = 0;
};

// The smallest change of a rate that shows as a different number: 1 below
// 1 KiB, else one unit of the last shown digit (a tenth of the unit below
// 100 units, where one decimal is shown).
double DisplayStep(double rate);

}  // namespace transfer
