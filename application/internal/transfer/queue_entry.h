// The queue's record of one item, shared by the queue's two halves: the
// operations (queue.cpp) and the runs (queue_run.cpp). Every field but the
// byte counter is guarded by the queue's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transfer/queue.h"
#include "transfer/state.h"

namespace transfer {

struct Queue::Entry {
  Item pub;  // state, bytes and elapsedMs are filled in when the item is sent
  State state = State::kQueued;
  bool inPlace = false;
  uint64_t seq = 0;
  // The destination it writes (TargetKey), and the one it holds while it
  // runs ("" when it holds none).
  std::string target;
  std::string key;
  std::shared_ptr<std::atomic<int64_t>> bytes = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<ItemFiles> files = std::make_shared<ItemFiles>();
  std::shared_ptr<BatchDirs> dirs;
  // The current run: how to stop it, and once stopped, the state the
  // stopping operation asked for (with the error when that is kFailed).
  base::CancelFunc cancel;
  std::optional<State> stoppedAs;
  std::optional<apperr::Error> stopErr;
  std::optional<base::Clock::time_point> runStart;
  Gauge gauge;
  bool discardPending = false;
};

}  // namespace transfer
