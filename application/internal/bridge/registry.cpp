/*
 * Keeps bound services in the order they were added and finds an operation by a linear search over
 * both names.
 */
#include "bridge/registry.h"

namespace bridge {

void Registry::Add(Service service) { services_.push_back(std::move(service)); }

// Services sharing a name are searched in turn, so the earliest match wins. The registry owns the
// result.
const Operation* Registry::Find(const std::string& service, const std::string& operation) const {
  for (const auto& s : services_) {
    if (s.name != service) continue;
    for (const auto& op : s.operations)
      if (op.name == operation) return &op;
  }
  return nullptr;
}

apperr::Error BadArguments(std::string detail) {
  return apperr::Error::New(apperr::kInvalidArgument,
                            "Shellwick received a request it could not read. Reload the window "
                            "and try again.")
      .WithDetail(std::move(detail));
}

}  // namespace bridge
