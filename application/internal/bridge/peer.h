// One page connected to the program: a native window's web view or a page in
// a browser. Both speak the same JSON messages (see docs/bridge-protocol.md).
#pragma once

#include <string>

namespace bridge {

class Peer {
 public:
  virtual ~Peer() = default;
  // The name of the window this page is (for example "main").
  virtual std::string Window() const = 0;
  // Queues one text message for the page. Never blocks; a closed page drops it.
  virtual void Send(std::string message) = 0;
};

}  // namespace bridge
