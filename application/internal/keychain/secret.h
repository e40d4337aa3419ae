// Text that is overwritten when it is dropped: passwords, passphrases and
// private keys held by the keychain.
#pragma once

#include <string>
#include <string_view>

namespace keychain {

// Zeroes every byte the string's buffer holds (not only its current length),
// then empties it.
void WipeString(std::string& s);

class Secret {
 public:
  Secret() = default;
  Secret(std::string text) : text_(text) { WipeString(text); }  // NOLINT: implicit on purpose
  Secret(const char* text) : text_(text) {}             // NOLINT
  Secret(std::string_view text) : text_(text) {}        // NOLINT
  // Moves copy and wipe: a short string lives inside the object itself, and
  // a plain move would leave its bytes behind in the source.
  Secret(const Secret& other) : text_(other.text_) {}
  Secret(Secret&& other) noexcept : text_(other.text_) { WipeString(other.text_); }
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { WipeString(text_); }

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

  bool operator==(const Secret& other) const;

 private:
  std::string text_;
};

}  // namespace keychain
