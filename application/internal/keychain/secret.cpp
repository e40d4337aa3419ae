#include "keychain/secret.h"

#include "base/ids.h"

namespace keychain {

void WipeString(std::string& s) {
  // Growing to the capacity never reallocates and makes the whole buffer
  // addressable, including bytes left over from longer earlier contents.
  s.resize(s.capacity());
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    WipeString(text_);
    text_ = other.text_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    WipeString(text_);
    text_ = other.text_;
    WipeString(other.text_);
  }
  return *this;
}

bool Secret::operator==(const Secret& other) const {
  return base::ConstantTimeEquals(text_, other.text_);
}

}  // namespace keychain
