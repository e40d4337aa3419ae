#include "keychain/key_source.h"

#include <libssh/libssh.h>

#include <cstring>
#include <optional>

#include "hostkey/public_key.h"
#include "keychain/messages.h"
#include "keychain/openssh_key.h"
#include "base/text.h"
#include "session/keys.h"

namespace keychain {

using apperr::Error;

namespace {

apperr::Error Invalid(std::string message) {
  return Error::New(apperr::kInvalidArgument, std::move(message));
}

uint32_t ReadU32(std::string_view& rest) {
  auto b = reinterpret_cast<const unsigned char*>(rest.data());
  uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  rest.remove_prefix(4);
  return n;
}

// The next SSH string of a wire blob, or nullopt when it is cut short.
std::optional<std::string_view> NextString(std::string_view& rest) {
  if (rest.size() < 4) return std::nullopt;
  uint32_t n = ReadU32(rest);
  if (n > rest.size()) return std::nullopt;
  std::string_view s = rest.substr(0, n);
  rest.remove_prefix(n);
  return s;
}

// Key size as the user sees it, from the public key's wire blob.
int KeyBits(std::string_view blob) {
  auto type = NextString(blob);
  if (!type) return 0;
  if (*type == "ssh-ed25519") return 256;
  if (*type == "ecdsa-sha2-nistp256") return 256;
  if (*type == "ecdsa-sha2-nistp384") return 384;
  if (*type == "ecdsa-sha2-nistp521") return 521;
  if (*type != "ssh-rsa") return 0;
  auto e = NextString(blob);
  auto n = e ? NextString(blob) : std::nullopt;
  if (!n) return 0;
  std::string_view modulus = *n;
  while (!modulus.empty() && modulus.front() == '\0') modulus.remove_prefix(1);
  if (modulus.empty()) return 0;
  int bits = static_cast<int>(modulus.size() - 1) * 8;
  for (unsigned top = static_cast<unsigned char>(modulus.front()); top; top >>= 1) ++bits;
  return bits;
}

// The facts of a parsed key and its signer. Errors are plain: what they mean
// to the user depends on where the key came from.
apperr::Result<ParsedKey> Describe(session::KeyPtr key, const Secret& pem, const Secret& raw) {
  if (!ssh_key_is_private(key.get())) return Error::Plain("libssh: the key has no private half");
  auto pub = hostkey::PublicKey::FromBlob(session::PublicBlob(key.get()));
  if (!pub.ok()) return pub.error();
  ParsedKey out;
  out.type = pub->Type();
  out.bits = KeyBits(pub->Blob());
  out.fingerprint = pub->Fingerprint();
  out.publicBase64 = pub->Base64();
  out.pem = pem;
  out.raw = raw;
  out.signer = std::make_shared<const session::LibsshSigner>(std::move(key));
  return out;
}

// The private half of a libssh key in OpenSSH's format, through what libssh
// 0.10 can export: its own OpenSSH block for Ed25519, PEM for the others.
apperr::Result<openssh::KeyParts> ExportParts(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64)
    return Error::Plain("libssh could not export the private key");
  Secret exported(std::string_view{b64});
  std::memset(b64, 0, std::strlen(b64));
  ssh_string_free_char(b64);
  if (openssh::IsOpenSSHBlock(exported.str())) return openssh::Decode(exported.str(), "");
  return openssh::FromPem(exported.str());
}

// The unlocked key as an unencrypted OpenSSH private key with an empty
// comment. libssh cannot export RSA keys it read from OpenSSH's format, so
// that format is decrypted here with the passphrase; PEM keys go through
// libssh's export.
apperr::Result<Secret> Unprotected(ssh_key key, const std::string& text,
                                   const std::string& passphrase) {
  auto parts = openssh::IsOpenSSHBlock(text) ? openssh::Decode(text, passphrase) : ExportParts(key);
  if (!parts.ok()) return parts.error();
  if (parts->publicBlob != session::PublicBlob(key))
    return Error::Plain("the re-encoded key does not match the key libssh read");
  return openssh::Encode(*parts, "");
}

}  // namespace

std::string AuthorizedKeyLine(const std::string& type, const std::string& base64,
                              const std::string& comment) {
  std::string line = type + " " + base64;
  if (!comment.empty()) line += " " + comment;
  return line;
}

apperr::Result<ParsedKey> ParseKey(std::string_view input, const Secret& passphrase) {
  std::string_view trimmed = base::text::Trim(input);
  if (trimmed.empty()) return Invalid(msg::kPasteKey);
  std::string buf;
  buf.reserve(trimmed.size() + 1);
  buf.append(trimmed).push_back('\n');
  Secret keyText(std::move(buf));

  auto unreadable = [](Error cause) { return Invalid(msg::kUnreadableKey).WithCause(std::move(cause)); };

  auto plain = session::ImportPrivateKey(keyText.str(), std::nullopt);
  if (plain.ok()) {
    auto parsed = Describe(std::move(*plain), keyText, keyText);
    if (!parsed.ok()) return unreadable(parsed.error());
    return parsed;
  }
  if (session::NeedsPassphrase(plain.error())) {
    if (passphrase.empty())
      return Error::New(apperr::kPassphraseRequired, msg::kPassphraseRequired).WithCause(plain.error());
    std::optional<std::string> pass(passphrase.str());
    auto unlocked = session::ImportPrivateKey(keyText.str(), pass);
    if (!unlocked.ok()) {
      WipeString(*pass);
      return Error::New(apperr::kWrongPassphrase, msg::kWrongPassphrase).WithCause(unlocked.error());
    }
    auto raw = Unprotected(unlocked->get(), keyText.str(), *pass);
    WipeString(*pass);
    if (!raw.ok()) return unreadable(raw.error());
    auto parsed = Describe(std::move(*unlocked), keyText, *raw);
    if (!parsed.ok()) return unreadable(parsed.error());
    return parsed;
  }
  if (hostkey::PublicKey::Parse(trimmed).ok())
    return Invalid(msg::kPublicKey).WithCause(plain.error());
  return unreadable(plain.error());
}

apperr::Result<ParsedKey> ReadKeyFile(const std::string& input, const Secret& passphrase) {
  // The same trimmed path gives the key its default name.
  std::string path(base::text::Trim(input));
  if (path.empty()) return Invalid(msg::kChooseKeyFile);
  auto data = session::ReadKeyFile(path);
  if (!data.ok()) {
    if (session::KeyFileTooLarge(data.error()))
      return Invalid(msg::kFileTooLarge).WithCause(data.error());
    return Invalid(msg::kCannotReadFileBefore + path + msg::kCannotReadFileAfter)
        .WithCause(data.error());
  }
  Secret content(std::move(*data));
  return ParseKey(content.str(), passphrase);
}

apperr::Result<ParsedKey> GenerateKey(std::string_view type, std::string_view comment) {
  std::string kind(type.empty() ? "ed25519" : type);
  if (kind != "ed25519" && kind != "rsa" && kind != "ecdsa")
    return Invalid(msg::kUnsupportedTypeBefore + base::text::Quote(type) + msg::kUnsupportedTypeAfter);
  auto failed = [](Error cause) {
    return Error::New(apperr::kInternal, msg::kGenerateFailed).WithCause(std::move(cause));
  };
  auto parts = openssh::Generate(kind);
  if (!parts.ok()) return failed(parts.error());
  Secret pem = openssh::Encode(*parts, comment);
  // Reading our own output back with libssh gives the signer and proves the
  // written key is one that libssh (and so OpenSSH) accepts.
  auto key = session::ImportPrivateKey(pem.str(), std::nullopt);
  if (!key.ok()) return failed(key.error());
  auto parsed = Describe(std::move(*key), pem, pem);
  if (!parsed.ok()) return failed(parsed.error());
  if (parsed->publicBase64 != hostkey::Base64Encode(parts->publicBlob))
    return failed(Error::Plain("the generated key does not read back as written"));
  parsed->generated = true;
  return parsed;
}

}  // namespace keychain
