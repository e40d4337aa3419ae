// The key derivation OpenSSH uses for passphrase-protected private keys
// ("bcrypt" KDF: bcrypt_pbkdf as defined by OpenBSD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apperr/error.h"
#include "base/context.h"

namespace sshkey {

// Derives keyLen bytes (at most 1024) from the passphrase and salt. The work
// grows with rounds; ctx is checked before each round, and the derivation
// stops with its error once it is done. Fails on arguments the function does
// not accept (empty passphrase or salt, zero rounds).
apperr::Status BcryptPbkdf(const base::Context& ctx, std::string_view passphrase,
                           std::string_view salt, uint32_t rounds, uint8_t* key, std::size_t keyLen);

}  // namespace sshkey
