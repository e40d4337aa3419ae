#include "sshkey/private_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <cerrno>
#include <cstring>

#include "base/secret_bytes.h"
#include "sshkey/base64.h"
#include "sshkey/openssh_key.h"
#include "sshkey/public_key.h"

namespace sshkey {

using apperr::Error;

void KeyDeleter::operator()(ssh_key_struct* k) const { ssh_key_free(k); }

apperr::Result<std::string> ReadKeyFile(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos || path[0] != '/')
    return Error::Plain("the key file path is not a file on this computer");
  const Error tooLarge = Error::Plain("the key file is too large to be a private key", kKeyFileTooLarge);
  struct stat before {};
  if (stat(path.c_str(), &before) != 0)
    return Error::Plain("open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(before.st_mode)) return Error::Plain("the key file is not a regular file");
  if (before.st_size > static_cast<off_t>(kMaxKeyFileBytes)) return tooLarge;
  // Non-blocking so a FIFO swapped in after the check cannot hang the open.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::Plain("open " + path + ": " + std::strerror(errno));
  struct stat after {};
  if (fstat(fd, &after) != 0 || !S_ISREG(after.st_mode) || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    close(fd);
    return Error::Plain("the key file is not a regular file");
  }
  std::string data;
  data.resize(kMaxKeyFileBytes + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      base::Wipe(data);
      return Error::Plain("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got > kMaxKeyFileBytes) {
    base::Wipe(data);
    return tooLarge;
  }
  data.resize(got);
  return data;
}

namespace {
struct AskState {
  bool asked = false;
};
// libssh asks for a passphrase through this when the key is encrypted and
// none was given; refusing tells us a passphrase is needed.
int RefusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  static_cast<AskState*>(userdata)->asked = true;
  return -1;
}

}  // namespace

apperr::Result<KeyPtr> ImportPrivateKey(const base::Context& ctx, const std::string& bytes,
                                        const std::optional<std::string>& passphrase) {
  // libssh runs the bcrypt KDF of an OpenSSH key with whatever round count
  // the key names, and nothing stops it. With a passphrase, such keys are
  // opened by our reader only, which bounds and stops the derivation, and
  // reach libssh unencrypted. Without one, libssh never derives a key; our
  // reader only refuses a hostile round count up front.
  if (openssh::IsOpenSSHBlock(bytes) && passphrase) {
    auto unlocked = openssh::Unlock(ctx, bytes, *passphrase);
    if (!unlocked.ok()) return unlocked.error();
    return ImportPrivateKey(ctx, unlocked->str(), std::nullopt);
  }
  if (openssh::IsOpenSSHBlock(bytes)) {
    auto checked = openssh::Decode(ctx, bytes, "");
    if (!checked.ok() && checked.error().HasCode(kTooManyKdfRounds)) return checked.error();
  }
  ssh_key key = nullptr;
  AskState state;
  int rc;
  if (passphrase)
    rc = ssh_pki_import_privkey_base64(bytes.c_str(), passphrase->c_str(), nullptr, nullptr, &key);
  else
    rc = ssh_pki_import_privkey_base64(bytes.c_str(), nullptr, RefusePassphrase, &state, &key);
  if (rc == SSH_OK && key) return KeyPtr(key);
  if (key) ssh_key_free(key);
  if (!passphrase && (state.asked || bytes.find("ENCRYPTED") != std::string::npos))
    return Error::Plain("the key is encrypted and needs a passphrase", kPassphraseNeeded);
  if (passphrase)
    return Error::Plain("the passphrase is wrong, or the key is damaged", kWrongPassphrase);
  ssh_key pub = nullptr;
  if (ssh_pki_import_pubkey_base64(bytes.c_str(), SSH_KEYTYPE_UNKNOWN, &pub) == SSH_OK || bytes.rfind("ssh-", 0) == 0) {
    if (pub) ssh_key_free(pub);
    return Error::Plain("this is a public key, not a private key");
  }
  return Error::Plain("the data is not a private key that Shellwick can read");
}

std::string PublicBlob(ssh_key_struct* key) {
  // libssh 0.10 exports the blob only as Base64.
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return "";
  std::string out;
  bool ok = Base64Decode(b64, &out);
  ssh_string_free_char(b64);
  return ok ? out : "";
}

std::string KeyTypeName(ssh_key_struct* key) {
  auto pk = PublicKey::FromBlob(PublicBlob(key));
  if (pk.ok()) return pk->Type();
  const char* t = ssh_key_type_to_char(ssh_key_type(key));
  return t ? t : "unknown";
}

std::string KeyFingerprint(ssh_key_struct* key) {
  auto pk = PublicKey::FromBlob(PublicBlob(key));
  return pk.ok() ? pk->Fingerprint() : "";
}

}  // namespace sshkey
