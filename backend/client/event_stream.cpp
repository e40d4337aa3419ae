/*
 * Cuts incoming chunks into lines and gathers data lines into events for the sink. Feed keeps an
 * unfinished line in line_, Line keeps the unfinished event in data_, and both outlast a chunk.
 * After Fail or a refusal by the sink the parser stays stopped.
 */
#include "client/event_stream.h"

namespace client {

bool EventStreamParser::Feed(std::string_view chunk) {
  if (stopped_) return false;
  std::size_t i = 0;
  while (i < chunk.size()) {
    if (dropCR_) {
      dropCR_ = false;
      if (chunk[i] == '\n') {
        ++i;
        continue;
      }
    }
    // Copy up to the next line end in one step.
    std::size_t end = chunk.find_first_of("\r\n", i);
    std::size_t stop = end == std::string_view::npos ? chunk.size() : end;
    if (line_.size() + (stop - i) > kMaxLine)
      return Fail("client: event stream line longer than 64 KiB");
    line_.append(chunk.substr(i, stop - i));
    if (end == std::string_view::npos) break;
    // With "data: a\r" and "\n" in separate chunks, the '\n' would otherwise count as an empty
    // line and end the event early.
    dropCR_ = chunk[end] == '\r';
    i = end + 1;
    std::string line = std::move(line_);
    line_.clear();
    if (!Line(line)) return false;
  }
  return true;
}

bool EventStreamParser::Line(std::string_view line) {
  if (line.empty()) {
    if (data_.empty()) return true;
    // Moved out first, so the sink's view points at a local and data_ is already empty for the
    // next event.
    std::string data = std::move(data_);
    data_.clear();
    if (!sink_(data)) {
      stopped_ = true;
      return false;
    }
    return true;
  }
  if (!line.starts_with("data:")) return true;
  line.remove_prefix(5);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (data_.size() + line.size() > kMaxEvent)
    return Fail("client: event stream event larger than 1 MiB");
  data_.append(line);
  return true;
}

bool EventStreamParser::Fail(std::string text) {
  stopped_ = true;
  error_ = std::move(text);
  line_.clear();
  data_.clear();
  return false;
}

}  // namespace client
