// What terminal output flows to, and what the terminal socket needs of a
// terminal. Kept apart so the pump, the terminal and the socket server can be
// built and tested on their own.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "apperr/error.h"

namespace term {

using RawID = std::array<unsigned char, 12>;

// One front-end connection seen from a terminal's pump: a socket.
class Output {
 public:
  virtual ~Output() = default;
  // Sends one complete frame (17-byte header and payload). May block while
  // the connection writes; an error detaches the output.
  virtual apperr::Status SendFrame(std::string frame) = 0;
};

// A terminal as the socket server drives it.
class SocketTerminal {
 public:
  virtual ~SocketTerminal() = default;
  virtual std::string ID() const = 0;   // 24 hex characters
  virtual RawID Raw() const = 0;        // the same 12 bytes
  // Queues bytes for the shell without waiting; false when the terminal is
  // closed or its input queue is full (the bytes are dropped).
  virtual bool Input(std::string bytes) = 0;
  virtual apperr::Status Resize(int columns, int rows) = 0;
  // Output now flows to this output, taken from any other.
  virtual void Attach(std::shared_ptr<Output> out) = 0;
  virtual void Detach(const Output* out) = 0;
  // Like Detach; returns only when no frame is being sent to out.
  virtual void Release(const Output* out) = 0;
  virtual void Ack(const Output* out) = 0;
};

}  // namespace term
