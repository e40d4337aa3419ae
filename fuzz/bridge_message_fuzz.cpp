// Feeds arbitrary page messages to the bridge dispatcher: it must never
// crash, hang or throw, whatever the page sends.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "bridge/dispatcher.h"

namespace {

class NullPeer : public bridge::Peer {
 public:
  std::string Window() const override { return "main"; }
  void Send(std::string message) override {
    // Every reply must itself be valid JSON.
    if (!base::Parse(message).ok()) __builtin_trap();
  }
};

struct Target {
  apperr::Result<int> Add(int a, int b) { return a + b; }
  apperr::Result<std::string> Echo(const base::Context& ctx, std::string s,
                                   std::vector<std::string> list, bool flag) {
    return s + bridge::CallerWindow(ctx) + std::to_string(list.size()) + (flag ? "1" : "0");
  }
  // Fails for every argument, so a call that reaches it takes the error path instead of returning
  // a value.
  apperr::Status Fail(double) { return apperr::Error::New(apperr::kNotFound, "Gone."); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target target;
  // Built on the first input and reused for later ones. The registry and dispatcher are never
  // deleted, so no destructor runs for them at exit, and target is static because the bound
  // methods keep working on it across inputs.
  static bridge::Registry* registry = [] {
    auto* r = new bridge::Registry();
    r->Add({"T",
            {bridge::Bind("Add", &target, &Target::Add), bridge::Bind("Echo", &target, &Target::Echo),
             bridge::Bind("Fail", &target, &Target::Fail)}});
    return r;
  }();
  static bridge::Dispatcher* dispatcher =
      new bridge::Dispatcher(*registry, std::make_shared<base::MemoryLogger>());
  static auto peer = std::make_shared<NullPeer>();
  // A call may still be running when this returns, so the loop below waits until none is in
  // flight. Otherwise work from one input could overlap the next, and a crash would be put down to
  // the wrong input.
  dispatcher->HandleMessage(peer, std::string_view(reinterpret_cast<const char*>(data), size));
  while (dispatcher->InFlight() > 0) std::this_thread::yield();
  return 0;
}
