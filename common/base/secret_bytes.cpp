#include "base/secret_bytes.h"

#include <string.h>  // explicit_bzero

#include "base/ids.h"

namespace base {

void Wipe(std::string& s) {
  // Growing to the capacity never reallocates and makes the whole buffer
  // addressable, including bytes left over from longer earlier contents.
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Wipe(text_);
    text_ = other.text_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe(text_);
    text_ = other.text_;
    Wipe(other.text_);
  }
  return *this;
}

bool Secret::operator==(const Secret& other) const {
  return ConstantTimeEquals(text_, other.text_);
}

}  // namespace base
