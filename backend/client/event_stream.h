// Splits a server-sent event stream into events, fed in chunks as they
// arrive. Only "data:" lines matter: their text (one leading space dropped)
// is joined with nothing between lines, and an empty line ends the event.
// Every other line (comments such as ": ping", other fields) is skipped.
//
// Both a line and one event are bounded, so a hostile server cannot make the
// client buffer without end: a line longer than kMaxLine, or data lines that
// add up to more than kMaxEvent before the empty line, stop the stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace client {

class EventStreamParser {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;
  static constexpr std::size_t kMaxEvent = 1024 * 1024;

  // Gets each event's joined data; false stops the parser (Feed then
  // returns false too and ignores everything after).
  using Sink = std::function<bool(std::string_view data)>;
  explicit EventStreamParser(Sink sink) : sink_(std::move(sink)) {}

  // False once the stream must end: the sink said stop, or a limit was
  // passed (then error() says which).
  bool Feed(std::string_view chunk);
  // "" while the stream is fine.
  const std::string& error() const { return error_; }

 private:
  bool Line(std::string_view line);
  bool Fail(std::string text);

  Sink sink_;
  std::string line_;  // the line so far, without its end
  std::string data_;  // the event so far
  bool stopped_ = false;
  bool dropCR_ = false;  // a '\r' ended the last line; skip a '\n' right after it
  std::string error_;
};

}  // namespace client
