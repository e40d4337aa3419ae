// Secret bytes held in strings: passwords, passphrases and private keys.
// Wipe is the one way such a string is cleared before it is dropped; Secret
// is a string that does it by itself.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Zeroes every byte the string's buffer holds, not only its current length:
// a string that held longer text before keeps those bytes in its capacity,
// and a short string keeps them inside the object itself. Then empties it.
// The zeroing is one the compiler may not drop (explicit_bzero).
void Wipe(std::string& s);

class Secret {
 public:
  Secret() = default;
  Secret(std::string text) : text_(text) { Wipe(text); }  // NOLINT: implicit on purpose
  Secret(const char* text) : text_(text) {}               // NOLINT
  Secret(std::string_view text) : text_(text) {}          // NOLINT
  // Moves copy and wipe: a short string lives inside the object itself, and
  // a plain move would leave its bytes behind in the source.
  Secret(const Secret& other) : text_(other.text_) {}
  Secret(Secret&& other) noexcept : text_(other.text_) { Wipe(other.text_); }
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { Wipe(text_); }

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

  // In constant time.
  bool operator==(const Secret& other) const;

 private:
  std::string text_;
};

}  // namespace base
