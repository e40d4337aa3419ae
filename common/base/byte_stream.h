// A two-way byte stream: a session channel (a shell, an SFTP subsystem), a
// pipe to a local program, or a test's fake. The SFTP client and the
// terminal's output pump run over this one interface.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "apperr/error.h"

namespace base {

class ByteStream {
 public:
  // Takes arriving bytes; returns how many it took. Taking fewer than it
  // was given is back-pressure: the stream keeps the rest (and, for a
  // channel, stops the peer by flow control) until Resume. An empty view,
  // once, is the end of the stream; its return value is ignored.
  using Receiver = std::function<std::size_t(std::string_view)>;

  virtual ~ByteStream() = default;
  // Blocks until bytes arrive; 0 at the end of the stream. One reader.
  virtual apperr::Result<std::size_t> Read(char* buf, std::size_t max) = 0;
  // Sends all of data, or queues it. Any thread; one call's bytes stay
  // together. An error once the stream is gone.
  virtual apperr::Status Write(std::string data) = 0;
  // Ends the stream: a blocked Read returns, later writes fail. Any thread.
  virtual void Close() = 0;
  // Hands arriving bytes to onBytes instead of Read, in order, one call at
  // a time, on the thread that moves the stream's bytes (a connection's
  // own thread). onBytes must not block; it may write. False where the
  // stream cannot deliver, and for a second receiver.
  virtual bool Deliver(Receiver onBytes) {
    (void)onBytes;
    return false;
  }
  // The receiver has room again: bytes it declined are offered once more.
  // Any thread; without effect on streams that are read.
  virtual void Resume() {}
};

}  // namespace base
