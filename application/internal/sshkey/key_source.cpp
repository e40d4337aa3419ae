#include "sshkey/key_source.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <cstring>
#include <optional>

#include "base/text.h"
#include "sshkey/base64.h"
#include "sshkey/messages.h"
#include "sshkey/openssh_key.h"
#include "sshkey/public_key.h"

namespace sshkey {

using apperr::Error;
using base::Secret;

namespace {

apperr::Error Invalid(std::string message) {
  return Error::New(apperr::kInvalidArgument, std::move(message));
}

// The facts of a parsed key and its signer. Errors are plain: what they mean
// to the user depends on where the key came from.
apperr::Result<ParsedKey> Describe(KeyPtr key, const Secret& pem, const Secret& raw) {
  if (!ssh_key_is_private(key.get())) return Error::Plain("libssh: the key has no private half");
  auto pub = PublicKey::FromBlob(PublicBlob(key.get()));
  if (!pub.ok()) return pub.error();
  ParsedKey out;
  out.type = pub->Type();
  out.bits = pub->Bits();
  out.fingerprint = pub->Fingerprint();
  out.publicBase64 = pub->Base64();
  out.pem = pem;
  out.raw = raw;
  out.signer = std::make_shared<const Signer>(std::move(key));
  return out;
}

// The private half of a libssh key in OpenSSH's format, through what libssh
// 0.10 can export: its own OpenSSH block for Ed25519, PEM for the others.
apperr::Result<openssh::KeyParts> ExportParts(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64)
    return Error::Plain("libssh could not export the private key");
  Secret exported(std::string_view{b64});
  OPENSSL_cleanse(b64, std::strlen(b64));
  ssh_string_free_char(b64);
  if (openssh::IsOpenSSHBlock(exported.str())) return openssh::Decode(base::Context(), exported.str(), "");
  return openssh::FromPem(exported.str());
}

// An unlocked PEM key as an unencrypted OpenSSH private key with an empty
// comment, through libssh's export. (libssh cannot export RSA keys it read
// from OpenSSH's format; that format is unlocked by openssh::Unlock.)
apperr::Result<Secret> Unprotected(ssh_key key) {
  auto parts = ExportParts(key);
  if (!parts.ok()) return parts.error();
  if (parts->publicBlob != PublicBlob(key))
    return Error::Plain("the re-encoded key does not match the key libssh read");
  return openssh::Encode(*parts, "");
}

// Context errors pass through as they are: the caller stopped the work.
bool Stopped(const Error& err) {
  return err.Is(Error::Kind::Canceled) || err.Is(Error::Kind::DeadlineExceeded);
}

}  // namespace

apperr::Result<ParsedKey> ParseKey(const base::Context& ctx, std::string_view input,
                                   const Secret& passphrase) {
  std::string_view trimmed = base::text::Trim(input);
  if (trimmed.empty()) return Invalid(msg::kPasteKey);
  std::string buf;
  buf.reserve(trimmed.size() + 1);
  buf.append(trimmed).push_back('\n');
  Secret keyText(std::move(buf));

  auto unreadable = [](Error cause) { return Invalid(msg::kUnreadableKey).WithCause(std::move(cause)); };

  auto plain = ImportPrivateKey(ctx, keyText.str(), std::nullopt);
  if (plain.ok()) {
    auto parsed = Describe(std::move(*plain), keyText, keyText);
    if (!parsed.ok()) return unreadable(parsed.error());
    return parsed;
  }
  if (plain.error().HasCode(kTooManyKdfRounds))
    return Invalid(msg::kTooManyKdfRounds).WithCause(plain.error());
  if (plain.error().HasCode(kPassphraseNeeded)) {
    if (passphrase.empty())
      return Error::New(apperr::kPassphraseRequired, msg::kPassphraseRequired).WithCause(plain.error());
    auto wrong = [](Error cause) {
      return Error::New(apperr::kWrongPassphrase, msg::kWrongPassphrase).WithCause(std::move(cause));
    };
    if (openssh::IsOpenSSHBlock(keyText.str())) {
      // Unlocked once by our reader; libssh reads the unencrypted result.
      auto raw = openssh::Unlock(ctx, keyText.str(), passphrase.str());
      if (!raw.ok()) {
        if (Stopped(raw.error())) return raw.error();
        if (raw.error().HasCode(kWrongPassphrase)) return wrong(raw.error());
        return unreadable(raw.error());
      }
      auto key = ImportPrivateKey(ctx, raw->str(), std::nullopt);
      if (!key.ok()) return unreadable(key.error());
      auto parsed = Describe(std::move(*key), keyText, *raw);
      if (!parsed.ok()) return unreadable(parsed.error());
      return parsed;
    }
    std::optional<std::string> pass(passphrase.str());
    auto unlocked = ImportPrivateKey(ctx, keyText.str(), pass);
    base::Wipe(*pass);
    if (!unlocked.ok()) {
      if (Stopped(unlocked.error())) return unlocked.error();
      return wrong(unlocked.error());
    }
    auto raw = Unprotected(unlocked->get());
    if (!raw.ok()) return unreadable(raw.error());
    auto parsed = Describe(std::move(*unlocked), keyText, *raw);
    if (!parsed.ok()) return unreadable(parsed.error());
    return parsed;
  }
  if (PublicKey::Parse(trimmed).ok())
    return Invalid(msg::kPublicKey).WithCause(plain.error());
  return unreadable(plain.error());
}

apperr::Result<ParsedKey> ParseKeyFile(const base::Context& ctx, const std::string& input,
                                       const Secret& passphrase) {
  // The same trimmed path gives the key its default name.
  std::string path(base::text::Trim(input));
  if (path.empty()) return Invalid(msg::kChooseKeyFile);
  auto data = ReadKeyFile(path);
  if (!data.ok()) {
    if (data.error().HasCode(kKeyFileTooLarge))
      return Invalid(msg::kFileTooLarge).WithCause(data.error());
    return Invalid(msg::kCannotReadFileBefore + path + msg::kCannotReadFileAfter)
        .WithCause(data.error());
  }
  Secret content(std::move(*data));
  return ParseKey(ctx, content.str(), passphrase);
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
  auto key = ImportPrivateKey(base::Context(), pem.str(), std::nullopt);
  if (!key.ok()) return failed(key.error());
  auto parsed = Describe(std::move(*key), pem, pem);
  if (!parsed.ok()) return failed(parsed.error());
  if (parsed->publicBase64 != Base64Encode(parts->publicBlob))
    return failed(Error::Plain("the generated key does not read back as written"));
  parsed->generated = true;
  return parsed;
}

}  // namespace sshkey
