/*
 * Turns samples of a byte counter into a steady rate: Reading averages over the window in samples_
 * and replaces shown_ only when the new average leaves a band sized with DisplayStep.
 */
#include "transfer/gauge.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace transfer {

namespace {
constexpr auto kWindow = std::chrono::seconds(8);
constexpr auto kMinSpan = std::chrono::seconds(1);
}  // namespace

double DisplayStep(double rate) {
  if (rate < 1024) return 1;
  double unit = 1024;
  while (unit < 1024.0 * 1024 * 1024 * 1024 && rate / unit >= 1024) unit *= 1024;
  return rate / unit < 100 ? unit / 10 : unit;
}

void Gauge::Reset(base::Clock::time_point now, int64_t bytes) {
  samples_.assign(1, {now, bytes});
  shown_ = 0;
}

double Gauge::Reading(base::Clock::time_point now, int64_t bytes) {
  // A time before the oldest sample would give a negative span, so measuring starts over.
  if (samples_.empty() || now < samples_.front().first) {
    Reset(now, bytes);
    return 0;
  }
  samples_.emplace_back(now, bytes);
  // Keep the newest sample at or before the cut-off as the window's start.
  auto cutoff = now - kWindow;
  while (samples_.size() > 1 && samples_[1].first <= cutoff) samples_.pop_front();
  const auto& [t0, b0] = samples_.front();
  if (now - t0 < kMinSpan) return shown_;
  double secs = std::chrono::duration<double>(now - t0).count();
  // A byte count that fell reads as 0, not as a negative rate.
  double rate = std::max(0.0, static_cast<double>(bytes - b0) / secs);
  if (shown_ != 0) {
    // At 10 MiB/s shown, 15% is 1.5 MiB and two steps are 0.2 MiB, so 11 MiB/s still shows as 10.
    double keep = std::max(0.15 * shown_, 2 * DisplayStep(shown_));
    if (std::abs(rate - shown_) < keep) return shown_;
  }
  shown_ = rate;
  return shown_;
}

}  // namespace transfer
