// An item's state, and the one table of how operations on an item change it.
// The functions here are pure: the queue applies what they answer under its
// lock, and they are tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/job.h"

namespace transfer {

enum class State : uint8_t { kQueued, kRunning, kPaused, kDone, kFailed, kCanceled, kSkipped };

// The page's name of a state (kQueued … in types.h), and back; nullopt for a
// name that is no state.
const std::string& Wire(State s);
std::optional<State> StateFromWire(std::string_view s);

// Queued or running: the item is in the queue's live list.
constexpr bool Live(State s) { return s == State::kQueued || s == State::kRunning; }
// Done, canceled or skipped: the item is over, has its finishedAt, keeps no
// partial file, and ClearFinished forgets it. A failed item is not over: it
// keeps its partial file for a retry.
constexpr bool Over(State s) {
  return s == State::kDone || s == State::kCanceled || s == State::kSkipped;
}

// What is done to an item.
enum class Op : uint8_t {
  kPause,          // Pause and PauseAll
  kResume,         // Resume and ResumeAll
  kCancel,         // Cancel of the item's batch
  kCancelItem,     // Cancel naming the item by its own id
  kRetry,          // Retry
  kSessionClosed,  // its session failed or was disconnected
  kClose,          // program exit
};

// What follows a transition.
enum class Then : uint8_t {
  kNothing,  // the item stays as it is
  kMove,     // it takes the new state now
  // Its run is cancelled with the new state as the cause; it takes that
  // state when the run returns.
  kStopRun,
  // It takes the new state now with finishedAt set, and its partial file is
  // removed once nobody writes its destination.
  kFinish,
  // It is queued again with its error, its remembered conflict answer and
  // finishedAt forgotten; startedAt and elapsedMs stay.
  kRequeue,
};

struct Transition {
  State to;
  Then then;
  bool operator==(const Transition&) const = default;
};

// What op does to an item in state from. Every pair not named in the table
// leaves the item as it is (Then::kNothing, to == from).
constexpr Transition Next(State from, Op op) {
  using S = State;
  switch (op) {
    case Op::kPause:
      if (from == S::kQueued) return {S::kPaused, Then::kMove};
      if (from == S::kRunning) return {S::kPaused, Then::kStopRun};
      break;
    case Op::kResume:
      if (from == S::kPaused) return {S::kQueued, Then::kMove};
      break;
    case Op::kCancel:
    case Op::kCancelItem:
      if (from == S::kQueued || from == S::kPaused) return {S::kCanceled, Then::kFinish};
      if (from == S::kRunning) return {S::kCanceled, Then::kStopRun};
      // Cancelling a failed item by its own id is how its partial file goes
      // (ClearFinished keeps failed items for a retry); cancelling a whole
      // batch leaves its failed items be.
      if (from == S::kFailed && op == Op::kCancelItem) return {S::kCanceled, Then::kFinish};
      break;
    case Op::kRetry:
      if (from == S::kFailed || from == S::kCanceled) return {S::kQueued, Then::kRequeue};
      break;
    case Op::kSessionClosed:
      if (from == S::kQueued) return {S::kPaused, Then::kMove};
      if (from == S::kRunning) return {S::kFailed, Then::kStopRun};
      break;
    case Op::kClose:
      // Queued items stay queued: nothing starts after Close.
      if (from == S::kRunning) return {S::kPaused, Then::kStopRun};
      break;
  }
  return {from, Then::kNothing};
}

// The state a run ends in. copied: what the copy returned when it did not
// fail. stoppedAs: the state an operation that cancelled the run asked for,
// given only when the run's context has ended. A stop outranks the error it
// made the copy return; any other error fails the item.
constexpr State RunEnd(std::optional<Outcome> copied, std::optional<State> stoppedAs) {
  if (copied) {
    switch (*copied) {
      case Outcome::kDone: return State::kDone;
      case Outcome::kSkipped: return State::kSkipped;
      case Outcome::kCanceled: return State::kCanceled;
    }
  }
  if (stoppedAs) return *stoppedAs;
  return State::kFailed;
}

}  // namespace transfer
